// Numbers into words for people: printf-style text with every value passed
// as a double, for formats that are all %f, %e and %g.
#pragma once

#include <cstdio>
#include <string>

namespace anc::cli {

template <typename... Values>
std::string formatNumbers(const char* format, Values... values) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, static_cast<double>(values)...);
  return buf;
}

}  // namespace anc::cli
