// The keys for one start of the station, from a measured loop and what this
// start played and heard. The devices start on their own, so the offset
// between capture and playback, common to both paths, takes a new value at
// every start: the measured loop is shifted to where this start's tone
// arrived (startShift), and the virtual room on the shifted paths predicts
// the direction and step for the tone the station plays, and another tone
// when that one cannot be brought kDeepNrDb down within the run.
//
// StartKeysFinder does this while the station runs: it taps the buffers as
// the recorder does (copies into a fixed pool on the station's thread,
// handed over through lock-free queues) and finds the keys on a thread of
// its own once the tone's onset and the seconds after it were heard.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "platform/spsc_queue.h"
#include "tools/lab/measure/measured_loop.h"
#include "features/record/station_tap.h"

namespace anc::measure {

// What the shifted loop may leave unexplained of what the microphone heard
// at the tone's onset, at most: more is another room, level or microphone.
inline constexpr double kStartMatchDb = -10.0;

struct KeySearch {
  // Station time of each predicting run: shorter than an operator waits
  // (20 s), since the keys reach a real station seconds after its start,
  // into weights the first step has already moved.
  double seconds = 12.0;
  int jobs = 2;           // its threads: the station runs beside them
  // Other tones tried when the current one cannot reach kDeepNrDb, those
  // whose phase lies farthest from +-90 degrees (the direction surest) first.
  int alternatives = 6;
};

struct StartKeys {
  bool found = false;  // false: `why` says why there are no keys
  std::string why;
  bool shiftFound = false;  // the fields below hold this start's shift, one that explains what was heard
  StartShift shift;
  int measuredDelay = 0;  // the measurement's loop delay (secondary), frames
  int delay = 0;          // this start's
  double currentFrequency = 0.0;
  sim::SweepCell atCurrent;     // the best setting for the tone the station plays
  bool otherFrequency = false;  // another tone goes deeper: the keys are for it
  sim::SweepCell cell;          // the setting the keys give, as predicted
  double marginDeg = 0.0;       // its phase's distance from +-90 degrees
  std::string keys;             // from the station's start, as anc-sim --keys takes them; "" none needed
};

// From this start's capture and stereo playback, both from its first
// buffer. Throws std::invalid_argument (as startShift) when they do not hold
// the tone's onset and what follows it yet; a start that does not match the
// measurement gives found false.
StartKeys keysForStart(const MeasuredStart& measured, const std::vector<std::int16_t>& capture,
                       const std::vector<std::int16_t>& playback, double currentFrequency, const KeySearch& search);

// The settings the virtual room predicts at one tone on this start's
// shifted loop: every step and both directions tried.
using TonePrediction = std::function<std::vector<sim::SweepCell>(double frequency)>;
// The keys from the predictions, into k (its currentFrequency set): the best
// setting at the tone the station plays (sim::bestSetting); where that does
// not hold kDeepNrDb, the best at other tones, those whose phase on
// `secondary` (this start's secondary path, gated) lies farthest from +-90
// degrees first. Sets found and the keys, or why there are none.
void chooseKeys(StartKeys& k, const std::vector<double>& secondary, const TonePrediction& predict,
                const KeySearch& search);

// The keys as the station says them, one line each: this start's loop
// delay (when it was found), then the keys (or why there are none).
std::vector<std::string> describeStartKeys(const StartKeys& keys, double seconds);

class StartKeysFinder final : public record::StationTap {
 public:
  // `found` is called once, on the finder's thread, as soon as the keys (or
  // why there are none) are known.
  StartKeysFinder(MeasuredStart measured, KeySearch search, std::function<void(const StartKeys&)> found);
  ~StartKeysFinder() override;
  StartKeysFinder(const StartKeysFinder&) = delete;
  StartKeysFinder& operator=(const StartKeysFinder&) = delete;

  // Station thread.
  void attach(const StationDriver* driver) override { driver_ = driver; }
  void devicesOpened(bool capture, bool playback) override;
  void captureProcessed(const std::int16_t* samples) override;
  void playbackWritten(const std::int16_t* samples) override;

  // After the run: waits for a search under way and returns what was
  // found, or why nothing was (the run too short, the pool run dry).
  StartKeys finish();

 private:
  struct Slot {
    std::array<std::int16_t, kFramesPerBuffer> capture{};
    std::array<std::int16_t, kPlaybackSamplesPerBuffer> playback{};
  };
  static constexpr std::size_t kSlots = 256;  // 6.4 s of buffers

  void finderLoop();
  // Takes what the station handed over; true when something came.
  bool drain();

  MeasuredStart measured_;
  KeySearch search_;
  std::function<void(const StartKeys&)> found_;
  std::vector<Slot> pool_;
  SpscQueue<Slot, kSlots> free_;
  SpscQueue<Slot, kSlots> full_;
  std::atomic<bool> enough_{false};   // the finder has what it needs: the station stops copying
  std::atomic<bool> dropped_{false};  // a buffer found the pool empty: the frames have a gap
  std::atomic<bool> captureFailed_{false}, playbackFailed_{false};  // a device did not open
  std::atomic<double> frequency_;     // the tone the station plays, as of the last buffer
  std::atomic<bool> stopping_{false};
  std::thread finder_;

  // Station thread.
  const StationDriver* driver_ = nullptr;
  Slot* pending_ = nullptr;  // capture copied, playback to come

  // Finder thread (and finish, after it joined).
  std::vector<std::int16_t> capture_, playback_;
  bool done_ = false;
  StartKeys result_;
};

}  // namespace anc::measure
