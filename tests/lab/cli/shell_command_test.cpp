// The lines the programs print for their user to paste: each argument comes
// out of the shell as it went in, and a sibling program is named so that
// the shell finds this very copy, from any folder.
#include "tools/lab/cli/shell_command.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_folder.h"

namespace anc::cli {
namespace {

namespace fs = std::filesystem;

// Text that a shell would split, expand, glob or end a command at.
const char* const kAwkward[] = {
    "plain-1.5", "", "a b", "it's", "two  spaces", "\"double\"", "$HOME", "${PATH}", "`id`", "$(id)",
    "back\\slash", "trailing\\", "*", "0:n*8,0:z*3", "?", "[ab]", "~", "~/x", "a;b&c|d", "<in >out", "(x)",
    "{a,b}", "!bang", "#hash", "new\nline", "tab\there", "-n", "100%", "%PATH%", "caf\xc3\xa9", "'''",
};

#if !defined(_WIN32)
std::string echoedBy(const std::string& shell, const std::string& arg) {
  // The inner line as the user would paste it; the outer quoting only
  // carries it to that shell.
  const std::string line = "printf '%s|' " + quoteForPosixShell(arg);
  FILE* p = popen((shell + " -c " + quoteForPosixShell(line)).c_str(), "r");
  std::string out;
  char buf[256];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << line;
  return out;
}

TEST(QuoteForPosixShell, EveryArgumentComesThroughShAndBashAsOne) {
  for (const char* arg : kAwkward) {
    for (const char* shell : {"/bin/sh", "/bin/bash"}) {
      EXPECT_EQ(echoedBy(shell, arg), std::string(arg) + "|") << shell << ": " << quoteForPosixShell(arg);
    }
  }
}
#endif

TEST(QuoteForPosixShell, LeavesWhatNeedsNoQuotesAlone) {
  for (const char* arg : {"--primary-wav", "/tmp/run-1/primary.wav", "-70.0", "a=b", "x,y:z", "user@host"}) {
    EXPECT_EQ(quoteForPosixShell(arg), arg);
  }
  EXPECT_EQ(quoteForPosixShell("it's"), "'it'\\''s'");
  EXPECT_EQ(quoteForPosixShell(""), "''");
}

// cmd.exe hands the program its line as typed, quotes included, and the C
// runtime splits it.
TEST(QuoteForCmd, QuotesWhatCmdOrTheRuntimeWouldReadOtherwise) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\runs\\primary.wav", "C:\\runs\\primary.wav"},
      {"--head-start-ms", "--head-start-ms"},
      {"", "\"\""},
      {"C:\\my runs\\primary.wav", "\"C:\\my runs\\primary.wav\""},
      {"C:\\my runs\\", "\"C:\\my runs\\\\\""},  // else \" would be a quote in the name
      {"a & b (1)", "\"a & b (1)\""},
      {"0:n*8", "\"0:n*8\""},                     // no wildcard expansion by the runtime
      {"100%", "\"100%\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteForCmd(arg), quoted) << arg;
}

TEST(CommandLine, QuotesEachArgumentButNotTheCommand) {
#if defined(_WIN32)
  EXPECT_EQ(commandLine("\"C:\\a b\\anc-sim.exe\"", {"--keys", "0:n*8"}), "\"C:\\a b\\anc-sim.exe\" --keys \"0:n*8\"");
#else
  EXPECT_EQ(commandLine("'/a b/anc-sim'", {"--keys", "0:n*8"}), "'/a b/anc-sim' --keys '0:n*8'");
#endif
}

#if !defined(_WIN32)
class SiblingCommand : public test::TempFolderTest {
 protected:
  SiblingCommand() : TempFolderTest("anc-sibling-") {}
  // An anc-sim in `folder`, executable unless said.
  fs::path program(const fs::path& folder, bool executable = true) {
    fs::create_directories(folder);
    const fs::path file = folder / "anc-sim";
    std::ofstream(file) << "#!/bin/sh\n";
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    return file;
  }
};

TEST_F(SiblingCommand, BareOnlyWhenThePathFindsThisVeryCopyFirst) {
  const fs::path ours = dir_ / "build" / "bin", other = dir_ / "other", link = dir_ / "link";
  program(ours);
  program(other);
  fs::create_directories(dir_ / "not-runnable");
  program(dir_ / "not-runnable", false);
  fs::create_directory_symlink(ours, link);
  const std::string path = ours.string() + "/anc-sim";
  struct Case {
    const char* what;
    std::string pathVariable;
    std::string named;
  };
  const Case cases[] = {
      {"on the PATH", "/usr/bin:" + ours.string(), "anc-sim"},
      {"on the PATH through a link", link.string(), "anc-sim"},
      {"behind a copy that is not executable", (dir_ / "not-runnable").string() + ":" + ours.string(), "anc-sim"},
      {"not on the PATH", "/usr/bin:/bin", path},
      {"an empty PATH", "", path},
      {"shadowed by another copy", other.string() + ":" + ours.string(), path},
      // A relative entry finds it only from one folder.
      {"on the PATH relatively", "build/bin:.:", path},
  };
  const fs::path was = fs::current_path();
  fs::current_path(dir_);
  for (const Case& c : cases) EXPECT_EQ(siblingCommand("anc-sim", ours.string(), c.pathVariable), c.named) << c.what;
  fs::current_path(was);
}

TEST_F(SiblingCommand, APathIsQuotedAndAMissingCopyNamedBare) {
  const fs::path odd = dir_ / "my runs' \"bin\"";
  program(odd);
  EXPECT_EQ(siblingCommand("anc-sim", odd.string(), "/usr/bin"), quoteForPosixShell((odd / "anc-sim").string()));
  EXPECT_EQ(siblingCommand("anc-sim", (dir_ / "empty").string(), "/usr/bin"), "anc-sim");
  EXPECT_EQ(siblingCommand("anc-sim", "", "/usr/bin"), "anc-sim");
}

TEST(OwnFolder, IsTheFolderOfTheRunningProgram) {
  EXPECT_TRUE(fs::equivalent(fs::path(ownFolder()) / "shell_command_test", fs::read_symlink("/proc/self/exe")));
}
#endif

}  // namespace
}  // namespace anc::cli
