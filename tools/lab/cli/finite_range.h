// Number options' range checks, in people's words: "--primary-gain-db: nan
// is not a number from -120 to 60". A value out of range, or no number at
// all, is refused with the range. finiteRange refuses nan and infinities
// too: CLI11's Range lets nan through (every comparison with it is false),
// and a gain or a time of nan then runs as if it were a number. The help
// shows the range as CLI11's Range describes it.
#pragma once

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>
#include <string>

namespace anc::cli {

inline std::string notInRange(const std::string& text, double lo, double hi) {
  char range[64];
  std::snprintf(range, sizeof range, "%g to %g", lo, hi);
  return text + " is not a number from " + range;
}

inline CLI::Validator finiteRange(double lo, double hi) {
  const CLI::Range range(lo, hi);
  return CLI::Validator(
      [range, lo, hi](std::string& text) {
        double value = 0.0;
        const bool infinite = CLI::detail::lexical_cast(text, value) && !std::isfinite(value);
        return infinite || !range(text).empty() ? notInRange(text, lo, hi) : std::string();
      },
      range.get_description(), "RANGE");
}

// Whole numbers: "2.5" is refused as not a number of the range.
inline CLI::Validator countRange(int lo, int hi) {
  const CLI::Range range(lo, hi);
  return CLI::Validator(
      [range, lo, hi](std::string& text) { return range(text).empty() ? std::string() : notInRange(text, lo, hi); },
      range.get_description(), "RANGE");
}

}  // namespace anc::cli
