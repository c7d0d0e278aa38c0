// Any bytes as key codes through the console: only the console's own texts
// come out, each message shows the value now in force, and the state stays
// in its ranges (frequency a multiple of 50 in 50..3950, flags 0 or 1, the
// step size finite and never zero).
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console/console_control.h"

namespace {

const char* const kKeyMenu[] = {
    "\n\n[z] Noise Freq Down, [x] Noise Freq Up\n", "[n] Step-Size  Down, [m] Step-Size  Up\n",
    "[j] ANC Update <=> Fix\n", "[space] ANC on/off\n", "[Enter] Stop\n\n"};

// Keeps the texts of one key.
class Collect final : public anc::TextOutput {
 public:
  int printf(const char* format, ...) override {
    char text[1024];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length < 0 || length >= static_cast<int>(sizeof text)) std::abort();
    if (n < 6) texts[n] = text;
    return ++n, length;
  }
  std::string texts[6];
  int n = 0;
};

std::string format(const char* f, double v) {
  char text[1024];
  std::snprintf(text, sizeof text, f, v);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  anc::ControlState c = anc::kInitialControl;
  for (std::size_t i = 0; i < size; ++i) {
    const auto code = static_cast<std::int8_t>(data[i]);
    const anc::ControlState before = c;
    Collect collect;
    anc::ConsoleControl(collect).handleKey(code, c);
    if (collect.n < 5 || collect.n > 6) std::abort();
    for (int t = 0; t < 5; ++t) {
      if (collect.texts[t] != kKeyMenu[t]) std::abort();
    }
    if (collect.n == 6) {
      const std::string& m = collect.texts[5];
      const bool ok = m == format("Frequency = %5.0f[Hz]\n", c.noiseFrequency) ||
                      m == format("Ferquency = %5.0f[Hz]\n", c.noiseFrequency) ||
                      m == format("Step-Size = %.8f\n", c.stepSize) ||
                      m == format("ANC on (Step-Size = %.8f)\n", c.stepSize) || m == "ANC off\n" ||
                      m == "ANC is updating.\n" || m == "ANC is fixed.\n" || m == "normal\n" || m == "reverse\n";
      if (!ok) std::abort();
    } else if (c.noiseFrequency != before.noiseFrequency || c.stepSize != before.stepSize ||
               c.ancOff != before.ancOff || c.updateFixed != before.updateFixed) {
      std::abort();  // a change without its message
    }
    if (std::fmod(c.noiseFrequency, 50.0) != 0.0 || c.noiseFrequency < 50.0 || c.noiseFrequency > 3950.0) std::abort();
    if ((c.ancOff != 0 && c.ancOff != 1) || (c.updateFixed != 0 && c.updateFixed != 1)) std::abort();
    if (c.stepSize == 0.0 || !std::isfinite(c.stepSize)) std::abort();
  }
  return 0;
}
