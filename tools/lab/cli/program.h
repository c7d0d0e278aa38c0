// What every program's command line has: --version, and the same reading on
// every system (on Windows CLI11 would also take /NAME for an option, and so
// refuse an absolute path such as /tmp/run, Wine's view of the Linux tree).
#pragma once

#include <CLI/CLI.hpp>

#include "tools/lab/cli/version.h"

namespace anc::cli {

inline void setUpProgram(CLI::App& app, const char* program) {
  app.allow_windows_style_options(false);
  app.set_version_flag("--version", versionText(program), "print the version and the commit it was built from, then exit");
}

}  // namespace anc::cli
