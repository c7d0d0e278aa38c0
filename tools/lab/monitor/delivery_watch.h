// DeliveryWatch: whether the devices kept handing back buffers, seen from
// the station's own loop. The station polls on, as it must, when a sound
// server dies or a card is pulled; this says afterwards that it did and for
// how long: every stretch of more than kStallSeconds without a buffer.
//
// It sits between the station driver and its keyboard, as the monitor does
// (the driver calls kbhit() on every pass). Station thread only: no lock,
// no allocation, nothing but a read of the monotonic clock.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/constants.h"
#include "platform/keyboard.h"
#include "station/station_driver.h"

namespace anc::monitor {

class DeliveryWatch final : public Keyboard {
 public:
  static constexpr double kStallSeconds = 1.0;  // 40 buffers' time
  using Clock = std::chrono::steady_clock;

  explicit DeliveryWatch(Keyboard& keys) : keys_(keys) {}
  void attach(const StationDriver& driver) { driver_ = &driver; }

  int kbhit() override {
    poll(Clock::now());
    return keys_.kbhit();
  }
  int getch() override { return keys_.getch(); }

  // Station thread, on every pass (kbhit calls it).
  void poll(Clock::time_point now) {
    if (driver_ == nullptr) return;
    if (!started_) {
      started_ = true;
      last_ = now;
    }
    const int index = driver_->ring().bufferIndex;
    if (index == lastIndex_) return;
    lastIndex_ = index;
    note(now);
    ++buffers_;
    last_ = now;
  }

  // After the run, for a person: one line per stall, the one still going on
  // at `end` included; none when the devices never stopped.
  std::vector<std::string> report(Clock::time_point end = Clock::now()) const {
    std::vector<std::string> lines;
    const std::size_t kept = std::min<std::size_t>(count_, stalls_.size());
    for (std::size_t i = 0; i < kept; ++i) lines.push_back(describe(stalls_[i], false));
    if (count_ > stalls_.size()) {
      lines.push_back("and " + std::to_string(count_ - stalls_.size()) + " more stalls");
    }
    const double since = std::chrono::duration<double>(end - last_).count();
    if (started_ && since > kStallSeconds) lines.push_back(describe({buffers_, since}, true));
    return lines;
  }

 private:
  struct Stall {
    std::int64_t afterBuffers;  // buffers delivered before it
    double seconds;
  };

  void note(Clock::time_point now) {
    // Devices take their time to start (a second or two at a high latency):
    // the wait for the first buffer is no stall, unless it never ends.
    if (buffers_ == 0) return;
    const double gap = std::chrono::duration<double>(now - last_).count();
    if (gap <= kStallSeconds) return;
    if (count_ < stalls_.size()) stalls_[count_] = {buffers_, gap};
    ++count_;
  }

  static std::string describe(const Stall& s, bool toTheEnd) {
    char text[160];
    const double at = static_cast<double>(s.afterBuffers) * kFramesPerBuffer / kSampleRate;
    if (s.afterBuffers == 0) {
      std::snprintf(text, sizeof text, "the devices delivered no buffer at all (%.1f s)", s.seconds);
    } else {
      std::snprintf(text, sizeof text, "the devices delivered nothing for %.1f s after buffer %lld (%.2f s of "
                    "station time)%s", s.seconds, static_cast<long long>(s.afterBuffers), at,
                    toTheEnd ? ", until the end" : "");
    }
    return text;
  }

  Keyboard& keys_;
  const StationDriver* driver_ = nullptr;
  bool started_ = false;
  int lastIndex_ = 0;
  std::int64_t buffers_ = 0;
  Clock::time_point last_{};
  std::array<Stall, 32> stalls_{};
  std::size_t count_ = 0;
};

}  // namespace anc::monitor
