// What every program's command line has: --version, and the same reading on
// every system (on Windows CLI11 would also take /NAME for an option, and so
// refuse an absolute path such as /tmp/run, Wine's view of the Linux tree).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>

#include "tools/lab/cli/version.h"

namespace anc::cli {

inline void setUpProgram(CLI::App& app, const char* program) {
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", versionText(program), "print the version and the commit it was built from, then exit");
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
    std::fprintf(stderr, "%s: %s\nRun with --help for %s.\n", program, e.what(), help);
    return 2;
  }
  return -1;
}

}  // namespace anc::cli
