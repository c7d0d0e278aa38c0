// DeliveryWatch: whether the devices kept handing back buffers, seen from
// the station's own loop. The station polls on, as it must, when a sound
// server dies or a card is pulled; this says afterwards that it did and for
// how long: every stretch of more than kStallSeconds without a buffer.
//
// A process stopped (Ctrl+Z, SIGSTOP) or a machine asleep stops the devices'
// callbacks and the station alike, and is no fault of the devices. The loop
// polls without pause, so a pass that comes more than kStoppedSeconds after
// the one before is such a stop: it is reported as one, and not counted as
// time without a buffer. (Portable, unlike a signal handler, and it needs
// no clock that pauses with the process.)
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
  // Passes come microseconds apart; a thread merely preempted on a busy
  // machine is back within milliseconds.
  static constexpr double kStoppedSeconds = 0.25;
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
      lastPass_ = now;
    }
    const Clock::duration pass = now - lastPass_;
    lastPass_ = now;
    if (pass > kStopped) {
      keep({buffers_, seconds(pass), true});
    } else {
      quiet_ += pass;
    }
    const int index = driver_->ring().bufferIndex;
    if (index == lastIndex_) return;
    lastIndex_ = index;
    note();
    ++buffers_;
    quiet_ = {};
  }

  // After the run, for a person: one line per stall, the one still going on
  // at `end` included; none when the devices never stopped.
  // One line for each stall and each stop, in the order they came.
  std::vector<std::string> report(Clock::time_point end = Clock::now()) const {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < kept_; ++i) lines.push_back(describe(stalls_[i], false));
    if (moreStalls_ > 0) lines.push_back("and " + std::to_string(moreStalls_) + " more stalls");
    if (moreStops_ > 0) lines.push_back("and " + std::to_string(moreStops_) + " more stops");
    const double since = quietFor(end);
    if (started_ && since > kStallSeconds) lines.push_back(describe({buffers_, since, false}, true));
    return lines;
  }

  // True when the devices delivered no buffer at all, for longer than the
  // wait for a first one may take: report() then says so, and for how long.
  bool deliveredNothing(Clock::time_point end = Clock::now()) const {
    return started_ && buffers_ == 0 && quietFor(end) > kStallSeconds;
  }

 private:
  struct Stall {
    std::int64_t afterBuffers;  // buffers delivered before it
    double seconds;
    bool stopped;  // the station itself did not run
  };

  static constexpr Clock::duration kStopped =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kStoppedSeconds));

  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  // Since the last buffer (or the start), the station running.
  double quietFor(Clock::time_point end) const { return seconds(quiet_ + (end - lastPass_)); }

  void keep(const Stall& s) {
    if (kept_ < stalls_.size()) {
      stalls_[kept_++] = s;
    } else {
      ++(s.stopped ? moreStops_ : moreStalls_);
    }
  }

  void note() {
    // Devices take their time to start (a second or two at a high latency):
    // the wait for the first buffer is no stall, unless it never ends.
    if (buffers_ == 0) return;
    const double gap = seconds(quiet_);
    if (gap > kStallSeconds) keep({buffers_, gap, false});
  }

  static std::string describe(const Stall& s, bool toTheEnd) {
    char text[160];
    const double at = static_cast<double>(s.afterBuffers) * kFramesPerBuffer / kSampleRate;
    if (s.stopped && s.afterBuffers == 0) {
      std::snprintf(text, sizeof text, "the station was stopped for %.1f s before its first buffer", s.seconds);
    } else if (s.stopped) {
      std::snprintf(text, sizeof text, "the station was stopped for %.1f s after buffer %lld (%.2f s of station "
                    "time)", s.seconds, static_cast<long long>(s.afterBuffers), at);
    } else if (s.afterBuffers == 0) {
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
  Clock::time_point lastPass_{};
  Clock::duration quiet_{};  // since the last buffer, the station running
  std::array<Stall, 32> stalls_{};
  std::size_t kept_ = 0;
  std::int64_t moreStalls_ = 0;
  std::int64_t moreStops_ = 0;
};

}  // namespace anc::monitor
