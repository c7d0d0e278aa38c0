// Every program's command line reads the same on every system. On Windows
// CLI11 would also take /NAME for an option, and so refuse an absolute path
// such as /tmp/run (Wine's view of the Linux tree) as an unknown option.
#pragma once

#include <CLI/CLI.hpp>

namespace anc::cli {

inline void sameOnEverySystem(CLI::App& app) { app.allow_windows_style_options(false); }

}  // namespace anc::cli
