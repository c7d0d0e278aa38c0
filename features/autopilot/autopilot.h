// Autopilot: an operator that presses the station's own keys (n, m, r) to
// tune the direction and the step for the tone being played, and z or x to
// another tone when no step brings this one 40 dB down.
//
// It reads only what the station exposes after each buffer: the canceller's
// weights (the filter's response H at the tone), its gradient sums at a
// block's end (the error as the next update will see it, e) and its control
// state. At the tone, one block of the loop is then
//   e[k] = p + sum_j a[j] H[k-D-j],      H[k+1] = H[k] - mu e[k],
// a few complex numbers: p the noise as heard, a[j] the loop from the
// anti-noise back to the microphone, D its delay in blocks. The autopilot
// fits p, a and D by least squares on the blocks it has seen, plays that
// small model forward for every step and direction the keys can reach, and
// presses the keys of the one that reaches the deepest reduction soonest.
// It fits again as it goes, so a room that changes, or a model that was
// wrong, is seen in the blocks that follow.
//
// Everything is held by value and nothing is allocated: it runs on the
// station's thread, between buffers.
#pragma once

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/constants.h"
#include "common/control_state.h"
#include "dsp/block_nlms_canceller.h"
#include "platform/keyboard.h"
#include "station/station_driver.h"
#include "features/record/line_writer.h"

namespace anc::autopilot {

using Complex = std::complex<double>;

// What it is doing, for the live view and the log.
enum class Phase : int {
  kListening = 0,  // gathering blocks for a first model
  kTuned = 1,      // a setting chosen; watching that it does what the model said
  kWaiting = 2,    // the anti-noise is off or the weights are fixed: the person's choice
};

struct Decision {
  double seconds = 0.0;     // station time it was made
  double stepSize = 0.0;    // the step chosen (its sign the direction)
  int presses = 0;          // n presses (negative: m presses) from the step in force
  bool reverse = false;     // r pressed
  double predictedNrDb = 0.0;   // where the model says it ends
  double predictedTo40 = -1.0;  // seconds from now to 40 dB in the model; -1 never
  int delayBlocks = 0;          // the loop delay the model found
  bool measured = false;        // the keys for this start, from a measurement
  bool start = false;           // the step taken down at the start, before any model
  int tonePresses = 0;          // x presses (negative: z) to the measurement's or the next tone
  bool toneMove = false;        // another tone tried: none of the steps brings this one down
  bool toneBack = false;        // every tone tried: back to the deepest, for good
  double fromFrequency = 0.0;
  double fitDb = 0.0;           // how well the model fits: the residual below the noise, dB
  bool clipped = false;         // the microphone clipped: a try to leave it
  double clippedShare = 0.0;    // of its samples at full scale, over the last second
  bool claimFailed = false;     // a forecast of 40 dB that did not come true: the other direction
  double claimedAt = 0.0;       // when that forecast was made
};

class Autopilot {
 public:
  // Station thread, after every buffer the canceller processed; clipped: its
  // microphone samples at full scale.
  void onBuffer(const BlockNlmsCanceller& canceller, const ControlState& control, int clipped = 0);
  // Any thread: a setting found elsewhere (the keys for this start, from a
  // measurement): its keys are pressed after the next buffer, and the
  // autopilot tunes on from there. stepSize's sign is the direction.
  void suggest(double stepSize, double frequency);
  // A key the person typed, on its way to the console: the autopilot starts
  // again from what that key changed.
  void personPressed(int code, const ControlState& before);
  // The next key it wants pressed, or -1.
  int nextKey() const { return queued_ > taken_ ? keys_[taken_ % keys_.size()] : -1; }
  void keyTaken() {
    ++taken_;
    ++pressed_;
  }

  // Every plan, with its model and the best choice, a line each (for studies).
  void setTrace(std::FILE* trace) { trace_ = trace; }
  Phase phase() const { return phase_; }
  // What it hears: the reduction at the tone over the last 2 s, against
  // its model's tone without the anti-noise; and when it first held 10 and
  // 40 dB (its 2 s windows, from the tone's start; -1 not yet).
  struct Heard {
    bool known = false;
    double reductionDb = 0.0;
    double to10 = -1.0, to40 = -1.0;  // seconds from the tone's start
    double toneSince = 0.0;           // station time the tone began
  };
  const Heard& heard() const { return heard_; }
  double frequency() const { return frequency_; }
  // One line for people of what it is doing now (for the live view).
  void status(char* out, std::size_t size) const;
  // One line for people of what the last decision did and why.
  void describe(const Decision& d, char* out, std::size_t size) const;
  // The decisions so far; the last one is what is in force.
  std::uint64_t decisions() const { return decisionCount_; }
  const Decision& lastDecision() const { return last_; }
  // Decision i (from 0); the last kDecisionLog are kept (for studies).
  static constexpr std::uint64_t kDecisionLog = 64;
  const Decision& decision(std::uint64_t i) const {
    if (i + 1 == decisionCount_) return last_;
    return log_[static_cast<std::size_t>(i % kDecisionLog)];
  }
  std::uint64_t keysPressed() const { return pressed_; }

  // The model's blocks: how many there are room for, and the ones the fit uses.
  static constexpr int kHistory = 256;            // 32 s of blocks
  static constexpr int kMinDelay = 6;             // blocks: 0.75 s, less than the ring's second
  static constexpr int kMaxDelay = 20;            // 2.5 s
  static constexpr int kLags = 4;                 // a[0..3]: half a second of the room's tail
  static constexpr int kFitBlocks = 48;           // blocks fitted at most: the last 6 s
  static constexpr int kMinFitBlocks = 16;        // blocks with the anti-noise heard; fewer and the fit waits
  static constexpr double kMinFitRatio = 10.0;    // a model explains at least 10 dB of what was heard
  static constexpr int kChangeBlocks = 12;        // 1.5 s
  static constexpr double kChangedRatio = 30.0;   // missed by 15 dB more: the room changed
  static constexpr double kOtherDelayRatio = 2.0; // another delay must miss 3 dB less to replace it
  static constexpr double kRefitRatio = 4.0;      // a new fit replaces the model when it misses 6 dB less
  static constexpr int kHorizonBlocks = 240;      // the model played 30 s forward
  static constexpr int kMostPresses = 60;         // as far as the sweep goes
  static constexpr double kReplanSeconds = 2.0;   // between fits once tuned
  static constexpr double kSuggestedHoldSeconds = 6.0;  // a measurement's keys are heard before it judges them
  static constexpr double kPersonHoldSeconds = 10.0;  // the person's n, m or r stands this long
  // The station starts at step 0.8, which overshoots a loop a second late in
  // every room seen, and in some drives the anti-noise to clip the
  // microphone before any model is fitted: it is taken down at once.
  static constexpr int kStartPresses = 36;
  static constexpr double kStartBefore = 2.0;  // s: later, a model decides
  // A clipped microphone: a try stands a loop's second and a few blocks of
  // updates; it is kept while it takes the clipping down at all (a small
  // step takes a tone far past full scale down slowly).
  static constexpr double kClipTrySeconds = 4.0;
  static constexpr double kClipShrinks = 0.97;
  static constexpr int kClipStepDown = 7;   // n*7: the step halved, m*7 doubled
  // A forecast of 40 dB is judged by what it hears this long after its time.
  static constexpr double kClaimMarginSeconds = 2.0;
  static constexpr double kClaimOnItsWayDb = 10.0;  // heard then: late, not wrong

 private:
  struct Block {
    Complex h;       // the filter's response at the tone, averaged over the block
    Complex e;       // the gradient at the tone over the reference power
    bool valid = false;  // e was read (a full block at this tone, anti-noise as given)
    int clipped = 0;     // microphone samples at full scale in it: e is then no evidence of the loop
  };
  struct Model {
    Complex p;
    std::array<Complex, kLags> a{};
    int delay = 0;
    double residual = 0.0;  // mean |e - model|^2
    double power = 0.0;     // mean |e|^2 over the same blocks
    bool ok = false;
  };
  struct Outcome {
    double endNrDb = -1e9;  // over the horizon's last 5 s
    int to40 = -1;          // blocks from now until 40 dB that holds; -1 never
  };

  void closeBlock(const BlockNlmsCanceller& c, const ControlState& control);
  void hear(Complex e);
  void restart(double frequency);
  bool fit(Model& m) const;
  int delay_ = 0;                   // the loop's delay in blocks, once a model found it
  Outcome play(const Model& m, double mu, double floor) const;
  double residualOf(const Model& m, int blocks) const;
  void plan(const ControlState& control);
  // The microphone clips: the blocks say nothing of the loop, so it waits
  // while the clipping shrinks and otherwise tries the other direction and
  // a smaller step in turn, each for kClipTrySeconds.
  void leaveClipping(const ControlState& control);
  double clipLevel(int blocks) const;  // clipped samples per block over the last blocks
  double clipTryUntil_ = -1.0;      // the try in force is judged then
  double clipAtTry_ = 0.0;          // clipLevel when it began
  int clipTries_ = 0;
  bool clipRose_ = false;           // the clipping grew under a try since the step last changed
  void queue(int code, int count);

  const Block& block(std::int64_t k) const { return history_[static_cast<std::size_t>(k % kHistory)]; }

  // The tone the model is for, and the filter's response at it.
  double frequency_ = -1.0;
  std::array<double, kTaps> cos_{};
  std::array<double, kTaps> sin_{};

  std::array<Block, kHistory> history_{};
  std::int64_t blocks_ = 0;         // blocks closed since the station began
  std::int64_t firstBlock_ = 0;     // the first block at the current tone
  std::int64_t fitFrom_ = 0;        // the first block the fit may use (after a change of the room)
  Complex hSum_;
  int hCount_ = 0;
  bool blockClean_ = true;          // no key and no mute inside the block so far
  int blockClipped_ = 0;            // microphone samples at full scale in the block so far
  std::int64_t buffers_ = 0;
  bool personKeys_ = false;         // the person has pressed n, m or r
  double personHoldUntil_ = -1.0;   // the person's step stands until then
  bool startDone_ = false;
  bool toneTuned_ = false;          // a step chosen here that its model sends to 40 dB
  // The forecast in force ("reaches 40 dB N s later"): by claimDue_ it has
  // heard 40 dB, or the forecast failed and the model that made it is
  // dropped. -1: none.
  double claimDue_ = -1.0;
  double claimAt_ = 0.0;            // when it was made
  double claimStep_ = 0.0;          // the step it chose (its sign the direction)
  double claimSeconds_ = 0.0;       // its N
  bool claimTurned_ = false;        // the other direction was tried at this tone after one failed
  double turnHoldUntil_ = -1.0;     // that try stands until then
  double turnHeardDb_ = 0.0;        // what was heard when it began
  static constexpr double kTurnWorseDb = 6.0;  // heard this much louder: the try is let go
  bool refit_ = false;              // the next fit replaces the model in force
  // A forecast that failed: the other direction at its step, once a tone;
  // after that the tone is no longer held on a model's say.
  void claimFailed(const ControlState& control);

  Phase phase_ = Phase::kListening;
  double seconds_ = 0.0;
  double lastPlan_ = -1e9;
  double settleUntil_ = 0.0;        // keys just pressed: their effect is not heard yet
  std::FILE* trace_ = nullptr;
  Model model_;
  Heard heard_;
  std::array<double, 16> recent_{};  // |e|^2 of the last blocks
  int recentCount_ = 0;
  int held10_ = 0, held40_ = 0;      // blocks in a row at 10 and 40 dB
  Decision last_;
  std::uint64_t decisionCount_ = 0;
  std::array<Decision, kDecisionLog> log_{};  // the decisions before the last

  // A suggestion from another thread: the values, then the flag (release).
  std::atomic<bool> suggested_{false};
  double suggestedStep_ = 0.0, suggestedFrequency_ = 0.0;
  void takeSuggestion(const ControlState& control);

  // Another tone, when none of the steps brings this one 40 dB down: the
  // tones around the one the station started with (or the person chose)
  // are tried in turn, nearest first, each for a model's worth of blocks.
  static constexpr int kToneTries = 12;   // +-50, +-100, ... +-300 Hz
  static constexpr double kPerToneStep = 0.08;  // what 50 Hz further from home costs, against |cos| of the loop's phase
  double homeTone_ = -1.0;                // the tone the tries go around
  bool personTone_ = false;               // the person moved the tone: it stays
  double bestToneDb_ = -1e9, bestTone_ = -1.0;  // the deepest end any tried tone's model gave
  // The loop's phase at each tone tried, from its model: the loop is late
  // by the same time at every tone, so two tones tell the phase at the
  // others (at tones 50 Hz apart, to within a whole turn).
  std::array<double, kToneTries + 1> triedTone_{}, triedPhase_{};
  int tried_ = 0;
  // The tone to try next: where the loop's phase lies nearest to 0 or 180
  // degrees, nearest the home tone first; -1 none.
  double nextTone() const;
  // x or z presses to the next tone to try (0: none left); *back when that
  // is the return to the deepest of those tried.
  int moveTone(const ControlState& control, double endDb, Complex loop, bool* back);

  // r first, then n (presses > 0) or m; the keys of one decision.
  void queueStep(int presses, bool reverse);
  // A new decision, at this time, counted: the caller fills in the rest.
  Decision& decide();

  std::array<int, 128> keys_{};
  std::uint64_t queued_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t pressed_ = 0;  // taken and pressed (a person's key drops the rest)
};

// After the run: the keys it pressed, its decisions, and when what it
// heard first held 10 and 40 dB at the tone it last tuned.
std::string summaryLine(const Autopilot& pilot);

// A key source beside the person's keyboard: the person's keys go first and
// unchanged; when none is waiting, the autopilot's. It watches the station
// after every buffer, as a live view does, from the station's own thread.
class AutopilotKeyboard final : public Keyboard {
 public:
  // Told of each key the autopilot presses, as it goes to the station.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void pressed(int code) = 0;
  };
  // log: where each decision is said, a line each ("PROGRAM: autopilot ..."),
  // off the station's thread; null: nowhere.
  AutopilotKeyboard(Keyboard& person, Autopilot& pilot, Listener* listener = nullptr,
                    record::LineWriter* log = nullptr, const char* program = "anc-station")
      : person_(person), pilot_(pilot), listener_(listener), log_(log), program_(program) {}
  void attach(const StationDriver* driver) { driver_ = driver; }
  int kbhit() override;
  int getch() override;

 private:
  void poll();
  Keyboard& person_;
  Autopilot& pilot_;
  Listener* listener_;
  record::LineWriter* log_;
  const char* program_;
  std::uint64_t said_ = 0;  // decisions said so far
  const StationDriver* driver_ = nullptr;
  int lastIndex_ = 0;
};

}  // namespace anc::autopilot
