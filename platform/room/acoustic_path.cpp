#include "platform/room/acoustic_path.h"

#include <cmath>
#include <cstdio>
#include <sstream>
#include <stdexcept>

#include "common/constants.h"

namespace anc::room {

namespace {
// The one rule for a gain, whichever form the path came in: finite and
// within -100..100, so no sum of the room's can leave the double range.
void checkGain(double gain, const std::string& what) {
  if (!std::isfinite(gain) || std::fabs(gain) > 100.0) {
    throw std::invalid_argument(what + " is not a finite gain in -100..100");
  }
}
}  // namespace

int AcousticPath::length() const {
  int n = 0;
  for (const Tap& t : taps) n = std::max(n, t.delay + 1);
  return n;
}

AcousticPath AcousticPath::parse(const std::string& text) {
  AcousticPath path;
  std::stringstream all(text);
  std::string item;
  while (std::getline(all, item, ',')) {
    const auto colon = item.find(':');
    if (colon == std::string::npos) {
      throw std::invalid_argument("'" + item + "' is not DELAY:GAIN");
    }
    Tap tap;
    std::size_t used = 0;
    const std::string delay = item.substr(0, colon), gain = item.substr(colon + 1);
    try {
      tap.delay = std::stoi(delay, &used);
      if (used != delay.size()) throw std::invalid_argument(delay);
      tap.gain = std::stod(gain, &used);
      if (used != gain.size()) throw std::invalid_argument(gain);
    } catch (const std::logic_error&) {
      throw std::invalid_argument("'" + item + "' is not DELAY:GAIN (frames:linear gain)");
    }
    if (tap.delay < 0 || tap.delay > kLongestDelayFrames) {
      throw std::invalid_argument("delay " + delay + " is outside 0.." + std::to_string(kLongestDelayFrames) +
                                  " frames (8 s)");
    }
    checkGain(tap.gain, "gain " + gain);
    path.taps.push_back(tap);
  }
  if (path.taps.empty()) throw std::invalid_argument("no taps given");
  return path;
}

AcousticPath AcousticPath::fromSamples(const std::vector<double>& response) {
  AcousticPath path;
  for (std::size_t i = 0; i < response.size(); ++i) {
    checkGain(response[i], "sample " + std::to_string(i) + " (" + std::to_string(response[i]) + ")");
    if (response[i] != 0.0) path.taps.push_back({static_cast<int>(i), response[i]});
  }
  return path;
}

bool AcousticPath::inaudible() const {
  double sum = 0.0;
  for (const Tap& t : taps) sum += std::fabs(t.gain);
  const double halfStep = 0.5 / kFullScale;
  return sum * std::pow(10.0, kMostPathGainDb / 20.0) < halfStep;
}

std::string AcousticPath::describe() const {
  std::string s;
  for (std::size_t i = 0; i < taps.size() && i < 6; ++i) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%d:%g", i ? "," : "", taps[i].delay, taps[i].gain);
    s += buf;
  }
  if (taps.size() > 6) s += ",... (" + std::to_string(taps.size()) + " taps)";
  return s;
}

}  // namespace anc::room
