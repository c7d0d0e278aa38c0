// The threads a program's parallel runs take when --jobs is not given:
// ANC_JOBS, the one cap that the build and set-up scripts honour too, else
// every core. A value that is set but not a count is refused, never taken
// for "all cores": whoever set it wanted fewer.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace anc::cli {

inline constexpr const char* kJobsVariable = "ANC_JOBS";
inline constexpr int kMostJobs = 1024;

// What --help says of the default.
inline constexpr const char* kJobsDefaultText = "default: ANC_JOBS if set, else 0";

// A value of ANC_JOBS: its count, or 0 for an empty value (the shell's
// ${ANC_JOBS:-...} takes an empty one as unset too); throws
// std::invalid_argument, naming the variable, for anything but a whole
// number from 1 to kMostJobs.
inline int parseJobs(const std::string& text) {
  if (text.empty()) return 0;
  const std::string said = std::string(kJobsVariable) + "='" + text + "' is not a whole number of threads from 1 to " +
                           std::to_string(kMostJobs);
  if (text.size() > 4) throw std::invalid_argument(said);
  int count = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument(said);
    count = count * 10 + (c - '0');
  }
  if (count < 1 || count > kMostJobs) throw std::invalid_argument(said);
  return count;
}

// The --jobs default from the environment: 0 (every core) when ANC_JOBS is
// unset or empty.
inline int jobsFromEnvironment() {
  const char* text = std::getenv(kJobsVariable);
  return text == nullptr ? 0 : parseJobs(text);
}

}  // namespace anc::cli
