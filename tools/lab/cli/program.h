// What every program's command line has: --version, and the same reading on
// every system (on Windows CLI11 would also take /NAME for an option, and so
// refuse an absolute path such as /tmp/run, Wine's view of the Linux tree).
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tools/lab/cli/version.h"

namespace anc::cli {

// The help in people's words: "NUMBER 0..900" for CLI11's
// "FLOAT:FLOAT in [0 - 900]", "FILE" for "TEXT:FILE", and descriptions
// wrapped to fit a terminal.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(32); }
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string text = CLI::Formatter::make_option_opts(opt);
    static const std::regex range(R"((FLOAT|INT|UINT):(FLOAT|INT|UINT) in \[(\S+) - (\S+)\])");
    static const std::regex fileOrDir(R"(TEXT:(FILE|DIR))");
    static const std::regex number(R"(\b(FLOAT)\b)");
    static const std::regex whole(R"(\b(INT|UINT)\b)");
    text = std::regex_replace(text, range, "$1 $3..$4");
    text = std::regex_replace(text, fileOrDir, "$1");
    text = std::regex_replace(text, number, "NUMBER");
    text = std::regex_replace(text, whole, "COUNT");
    return text;
  }
  std::string make_option_desc(const CLI::Option* opt) const override {
    return wrap(CLI::Formatter::make_option_desc(opt), 78);
  }

 private:
  static std::string wrap(const std::string& text, std::size_t width) {
    std::string out, line;
    std::istringstream words(text);
    for (std::string word; words >> word;) {
      if (!line.empty() && line.size() + 1 + word.size() > width) {
        out += line + "\n";
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    return out + line;
  }
};

inline void setUpProgram(CLI::App& app, const char* program) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", versionText(program), "print the version and the commit it was built from, then exit");
}

// The option of `app` (or of its subcommands) nearest to an unknown name,
// when it is near enough to be what was meant: a letter or two off.
inline std::string nearestOption(const CLI::App& app, const std::string& name) {
  auto distance = [](const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= b.size(); ++j) {
        const std::size_t up = row[j];
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
        diagonal = up;
      }
    }
    return row[b.size()];
  };
  std::string best;
  std::size_t bestDistance = 3;
  std::vector<const CLI::App*> apps = {&app};
  for (const CLI::App* sub : app.get_subcommands({})) apps.push_back(sub);
  for (const CLI::App* a : apps) {
    for (const CLI::Option* opt : a->get_options()) {
      for (const std::string& long_name : opt->get_lnames()) {
        const std::size_t d = distance(name, "--" + long_name);
        if (d < bestDistance) {
          bestDistance = d;
          best = "--" + long_name;
        }
      }
    }
  }
  return best;
}

// CLI11's messages, said for people: which option, what is wrong with the
// value, what was perhaps meant.
inline std::string inPeoplesWords(const CLI::App& app, const std::string& message) {
  std::smatch m;
  static const std::regex extras(R"(^The following arguments? (?:was|were) not expected: (.*)$)");
  static const std::regex range(R"(^(\S+): Value (.*) not in range (\S+) to (\S+)$)");
  static const std::regex convert(R"(^Could not convert: (\S+) = (.*)$)");
  static const std::regex twice(R"(^(\S+): At Most 1 required but received (\d+)$)");
  static const std::regex missing(R"(^(\S+): 1 required \S+ missing$)");
  auto number = [](const std::string& text) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", std::strtod(text.c_str(), nullptr));
    return std::string(buf);
  };
  if (std::regex_match(message, m, extras)) {
    // CLI11 lists them last first.
    std::vector<std::string> items;
    std::istringstream in(m[1].str());
    for (std::string item; in >> item;) items.insert(items.begin(), item);
    std::string said;
    bool afterUnknown = false;
    for (const std::string& item : items) {
      const bool isOption = !item.empty() && item.front() == '-';
      if (!isOption && afterUnknown) continue;  // the unknown option's value, most likely
      afterUnknown = isOption;
      said += said.empty() ? "" : "; ";
      if (isOption) {
        const std::string near = nearestOption(app, item.substr(0, item.find('=')));
        said += "there is no option " + item + (near.empty() ? "" : " (did you mean " + near + "?)");
      } else {
        said += "'" + item + "' belongs to no option (a value follows the option it is for)";
      }
    }
    return said;
  }
  if (std::regex_match(message, m, range)) {
    return m[1].str() + ": " + m[2].str() + " is not a number from " + number(m[3].str()) + " to " + number(m[4].str());
  }
  if (std::regex_match(message, m, convert)) return m[1].str() + ": '" + m[2].str() + "' is not a number";
  if (std::regex_match(message, m, twice)) return m[1].str() + " is given " + m[2].str() + " times: give it once";
  if (std::regex_match(message, m, missing)) return m[1].str() + " needs a value";
  return message;
}

// Parses the command line: -1 to go on, or the exit status: 0 after --help,
// --help-all or --version (printed), 2 for what the program does not take
// (said on standard error, with where to look: "the options", "the usage").
inline int parseCommandLine(CLI::App& app, int argc, char** argv, const char* program, const char* help) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "%s: %s\nRun with --help for %s.\n", program, inPeoplesWords(app, e.what()).c_str(), help);
    return 2;
  }
  return -1;
}

}  // namespace anc::cli
