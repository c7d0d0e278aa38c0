// The programs' shared command line: CLI11's refusals said for people, and
// the range checks in the same words.
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "tools/lab/cli/finite_range.h"
#include "tools/lab/cli/non_empty.h"
#include "tools/lab/cli/program.h"

namespace anc::cli {
namespace {

// One option of each kind the programs have, and a subcommand.
struct Program {
  // The options write into the members below through references, so a Program has to stay where it
  // is once built.
  CLI::App app{"a program"};
  int seed = 0, jobs = 0;
  double gain = 0.0, level = 0.0;
  std::string name, dir;
  bool flag = false;

  Program() {
    setUpProgram(app, "prog");
    app.add_option("--seed", seed);
    // Both ends belong to the range: 60 is taken and 61 refused.
    app.add_option("--gain", gain)->check(finiteRange(-120.0, 60.0));
    app.add_option("--jobs", jobs)->check(countRange(0, 1024));
    app.add_option("--name", name)->check(kNonEmpty);
    app.add_flag("--flag", flag);
    // Its options are its own: --level is known only after sub, and a misspelling there is
    // compared with the subcommand's names.
    CLI::App* sub = app.add_subcommand("sub", "a subcommand");
    sub->add_option("--level", level);
    sub->add_option("DIR", dir);
  }

  // What the program says of args, "" when it takes them.
  std::string refusal(const std::vector<std::string>& args) {
    std::vector<std::string> backwards(args.rbegin(), args.rend());  // as CLI11 takes them
    try {
      // Only CLI11's parse errors become words; any other exception leaves refusal and fails the
      // test.
      app.parse(backwards);
    } catch (const CLI::ParseError& e) {
      return inPeoplesWords(app, e);
    }
    return "";
  }
};

// args leaves out the program's name, and an empty said means that the arguments are taken.
struct Case {
  const char* what;
  std::vector<std::string> args;
  const char* said;
};

TEST(CommandLineWords, EachRefusalNamesTheOptionAndWhatIsWrong) {
  // Each row is a list of arguments as the shell would have split them. "--seed=a = b" is one
  // argument, cut at its first equals sign, so the value is 'a = b'. In {"sub", "d", "e"} the
  // subcommand's DIR takes d, which leaves only e as a stray. The last row sits on the edges of
  // both ranges, 60 and 0, and must be accepted.
  const std::vector<Case> cases = {
      {"a misspelt option, its value not taken for a stray one", {"--nmae", "x"},
       "there is no option --nmae (did you mean --name?)"},
      {"a misspelt option of the subcommand", {"sub", "--levle", "1"}, "there is no option --levle (did you mean --level?)"},
      {"nothing near it", {"--colour"}, "there is no option --colour"},
      {"the value written into the unknown name", {"--nmae=x"}, "there is no option --nmae=x (did you mean --name?)"},
      {"stray values, in the order given", {"a", "b"},
       "'a' belongs to no option (a value follows the option it is for); "
       "'b' belongs to no option (a value follows the option it is for)"},
      {"a stray value holding a space, as one", {"foo bar"},
       "'foo bar' belongs to no option (a value follows the option it is for)"},
      {"a stray value after the subcommand's", {"sub", "d", "e"},
       "'e' belongs to no option (a value follows the option it is for)"},
      {"not a number", {"--seed", "x"}, "--seed: 'x' is not a number"},
      {"not a number, given with =", {"--seed=a = b"}, "--seed: 'a = b' is not a number"},
      {"not a number, in the subcommand", {"sub", "--level", "low"}, "--level: 'low' is not a number"},
      {"given three times", {"--name", "a", "--name", "b", "--name", "c"}, "--name is given 3 times: give it once"},
      {"no value", {"--name"}, "--name needs a value"},
      {"no value, in the subcommand", {"sub", "--level"}, "--level needs a value"},
      {"out of range", {"--gain", "61"}, "--gain: 61 is not a number from -120 to 60"},
      {"nan, which CLI11's range takes", {"--gain", "nan"}, "--gain: nan is not a number from -120 to 60"},
      {"infinite", {"--gain", "-inf"}, "--gain: -inf is not a number from -120 to 60"},
      {"no number for a range", {"--gain", "loud"}, "--gain: loud is not a number from -120 to 60"},
      {"a count out of range", {"--jobs", "2000"}, "--jobs: 2000 is not a number from 0 to 1024"},
      {"a count that is no whole number", {"--jobs", "2.5"}, "--jobs: 2.5 is not a number from 0 to 1024"},
      {"a check's own words stand", {"--name", ""}, "--name: an empty value names nothing"},
      {"within range", {"--gain", "60", "--jobs", "0", "sub", "--level", "1", "d"}, ""},
  };
  for (const Case& c : cases) {
    // A new Program for each row, so no value set by an earlier one is still in the members.
    Program program;
    EXPECT_EQ(program.refusal(c.args), c.said) << c.what;
  }
}

// The exit status and the lines on standard error.
TEST(CommandLineWords, ARefusalIsSaidWithWhereToLookAndStatus2) {
  Program program;
  // Here the program's name comes first, as in a real argv, unlike the lists given to refusal.
  std::vector<std::string> args = {"prog", "--seed", "x"};
  std::vector<char*> argv;
  argv.reserve(args.size());
  // The pointers lead into the strings of args, which must therefore stay unchanged until the
  // parse is done.
  for (std::string& a : args) argv.push_back(a.data());
  // Capturing has to begin before the parse, which writes the refusal itself and returns the
  // status instead of ending the process.
  testing::internal::CaptureStderr();
  const int status = parseCommandLine(program.app, static_cast<int>(argv.size()), argv.data(), "prog", "the options");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: --seed: 'x' is not a number\nRun with --help for the options.\n");
  EXPECT_EQ(status, 2);
}

}  // namespace
}  // namespace anc::cli
