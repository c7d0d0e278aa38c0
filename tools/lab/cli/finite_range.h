// A number option's range check that refuses nan too. CLI11's Range lets
// nan through (every comparison with it is false), and a gain or a time of
// nan then runs as if it were a number. Out of range, and not finite, it
// says the same words as CLI11's Range, which program.h puts for people:
// "--primary-gain-db: nan is not a number from -120 to 60".
#pragma once

#include <CLI/CLI.hpp>

#include <cmath>
#include <string>

namespace anc::cli {

inline CLI::Validator finiteRange(double lo, double hi) {
  const CLI::Range range(lo, hi);
  return CLI::Validator(
      [range, lo, hi](std::string& text) {
        double value = 0.0;
        if (CLI::detail::lexical_cast(text, value) && !std::isfinite(value)) {
          return "Value " + text + " not in range " + std::to_string(lo) + " to " + std::to_string(hi);
        }
        return range(text);
      },
      range.get_description(), "RANGE");
}

}  // namespace anc::cli
