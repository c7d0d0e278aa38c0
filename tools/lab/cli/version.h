// What --version prints: the program, the project's version and the commit
// it was built from.
#pragma once

#include <string>

#include "anc_version.h"

namespace anc::cli {

inline std::string versionText(const char* program) {
  return std::string(program) + " " + ANC_VERSION + " (commit " + ANC_COMMIT + ")";
}

}  // namespace anc::cli
