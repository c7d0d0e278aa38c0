// For the options that name a file, a folder or an address: an empty value
// (a script's unset variable) is refused with the usage error, not taken as
// "no such output" and a run that writes nothing reported as a success.
#pragma once

#include <CLI/CLI.hpp>

#include <string>

namespace anc::cli {

inline const CLI::Validator kNonEmpty(
    [](std::string& value) { return value.empty() ? std::string("an empty value names nothing") : std::string(); },
    "", "NONEMPTY");

}  // namespace anc::cli
