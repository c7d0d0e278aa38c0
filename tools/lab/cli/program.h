// What every program's command line has: --version, and the same reading on
// every system (on Windows CLI11 would also take /NAME for an option, and so
// refuse an absolute path such as /tmp/run, Wine's view of the Linux tree).
#pragma once

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/lab/cli/version.h"

namespace anc::cli {

// Text surgery without <regex> (GCC 12 warns inside it under the sanitizers).
inline bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// Every whole word `from` in text becomes `to`.
inline std::string replaceWord(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    const bool starts = at == 0 || !isWordChar(text[at - 1]);
    const bool ends = at + from.size() == text.size() || !isWordChar(text[at + from.size()]);
    if (starts && ends) {
      text.replace(at, from.size(), to);
      at += to.size();
    } else {
      at += from.size();
    }
  }
  return text;
}

// "KIND:KIND in [A - B]" becomes "WORD A..B".
inline std::string replaceRange(std::string text, const std::string& kind, const std::string& word) {
  const std::string head = kind + ":" + kind + " in [";
  for (std::size_t at = text.find(head); at != std::string::npos; at = text.find(head, at)) {
    const std::size_t dash = text.find(" - ", at + head.size()), close = text.find(']', at + head.size());
    if (dash == std::string::npos || close == std::string::npos || dash > close) break;
    const std::string low = text.substr(at + head.size(), dash - at - head.size());
    const std::string high = text.substr(dash + 3, close - dash - 3);
    std::string said = word;
    said.append(" ").append(low).append("..").append(high);
    text.replace(at, close + 1 - at, said);
    at += said.size();
  }
  return text;
}

// The help in people's words: "NUMBER 0..900" for CLI11's
// "FLOAT:FLOAT in [0 - 900]", "FILE" for "TEXT:FILE", and descriptions
// wrapped to fit a terminal.
class HelpFormatter final : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(32); }
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string text = CLI::Formatter::make_option_opts(opt);
    text = replaceRange(text, "FLOAT", "NUMBER");
    text = replaceRange(text, "INT", "COUNT");
    text = replaceRange(text, "UINT", "COUNT");
    text = replaceWord(text, "TEXT:FILE", "FILE");
    text = replaceWord(text, "TEXT:DIR", "DIR");
    text = replaceWord(text, "FLOAT", "NUMBER");
    text = replaceWord(text, "INT", "COUNT");
    text = replaceWord(text, "UINT", "COUNT");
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
      if (!line.empty()) line += ' ';
      line += word;
    }
    return out + line;
  }
};

inline void setUpProgram(CLI::App& app, const char* program) {
  app.formatter(std::make_shared<HelpFormatter>());
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", versionText(program), "print the version and the commit it was built from, then exit");
}

// The program and its subcommands, theirs too, the program first.
inline std::vector<const CLI::App*> appAndSubcommands(const CLI::App& app) {
  std::vector<const CLI::App*> apps = {&app};
  for (const CLI::App* sub : app.get_subcommands({})) {
    for (const CLI::App* a : appAndSubcommands(*sub)) apps.push_back(a);
  }
  return apps;
}

inline std::size_t editDistance(const std::string& a, const std::string& b) {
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
}

// The option of `app` (or of its subcommands) nearest to an unknown name,
// when it is near enough to be what was meant: a letter or two off.
inline std::string nearestOption(const CLI::App& app, const std::string& name) {
  std::string best;
  std::size_t bestDistance = 3;
  for (const CLI::App* a : appAndSubcommands(app)) {
    for (const CLI::Option* opt : a->get_options()) {
      for (const std::string& long_name : opt->get_lnames()) {
        const std::size_t d = editDistance(name, "--" + long_name);
        if (d < bestDistance) {
          bestDistance = d;
          best = "--" + long_name;
        }
      }
    }
  }
  return best;
}

// What CLI11 placed under no option, in the order given: the arguments left
// over in the first app it checks (the program, then each subcommand given,
// depth first) that takes no extras.
inline std::vector<std::string> unplacedArguments(const CLI::App& app) {
  if (!app.get_allow_extras() && !app.get_prefix_command() && app.remaining_size() > 0) return app.remaining();
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->count() == 0) continue;
    if (std::vector<std::string> items = unplacedArguments(*sub); !items.empty()) return items;
  }
  return {};
}

inline std::string unplacedInPeoplesWords(const CLI::App& app, const std::vector<std::string>& items) {
  std::string said;
  bool afterUnknown = false;
  for (const std::string& item : items) {
    const bool isOption = !item.empty() && item.front() == '-';
    if (!isOption && afterUnknown) continue;  // the unknown option's value, most likely
    afterUnknown = isOption;
    if (!said.empty()) said += "; ";
    if (isOption) {
      const std::string near = nearestOption(app, item.substr(0, item.find('=')));
      said += "there is no option " + item + (near.empty() ? "" : " (did you mean " + near + "?)");
    } else {
      said += "'" + item + "' belongs to no option (a value follows the option it is for)";
    }
  }
  return said;
}

// The option CLI11's error is about. Its errors carry nothing but their
// message, so each option's own state (its name, values, count) is made
// into the error CLI11 would have thrown for it, and the one that reads
// the same is the one: CLI11's wording, whatever it is, is never read.
template <typename ErrorFor>
const CLI::Option* optionOf(const CLI::App& app, const CLI::ParseError& error, ErrorFor errorFor) {
  for (const CLI::App* a : appAndSubcommands(app)) {
    for (const CLI::Option* opt : a->get_options()) {
      if (std::string(errorFor(*opt).what()) == error.what()) return opt;
    }
  }
  return nullptr;
}

inline std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
  return text;
}

// CLI11's refusals, said for people: which option, what is wrong with the
// value, what was perhaps meant. The others (a missing DIR, --monitor
// without --live, the checks' own words) stand as they are.
inline std::string inPeoplesWords(const CLI::App& app, const CLI::ParseError& error) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    const std::vector<std::string> items = unplacedArguments(app);
    if (!items.empty()) return unplacedInPeoplesWords(app, items);
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    const CLI::Option* opt = optionOf(app, error, [](const CLI::Option& o) {
      return CLI::ConversionError(o.get_name(), o.results());
    });
    if (opt != nullptr) return opt->get_name() + ": '" + joined(opt->results()) + "' is not a number";
  }
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const CLI::Option* twice = optionOf(app, error, [](const CLI::Option& o) {
      return CLI::ArgumentMismatch::AtMost(o.get_name(), 1, o.count());
    });
    if (twice != nullptr) return twice->get_name() + " is given " + std::to_string(twice->count()) + " times: give it once";
    const CLI::Option* bare = optionOf(app, error, [](const CLI::Option& o) {
      return CLI::ArgumentMismatch::TypedAtLeast(o.get_name(), 1, o.get_type_name());
    });
    if (bare != nullptr) return bare->get_name() + " needs a value";
  }
  return error.what();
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
    std::fprintf(stderr, "%s: %s\nRun with --help for %s.\n", program, inPeoplesWords(app, e).c_str(), help);
    return 2;
  }
  return -1;
}

}  // namespace anc::cli
