// Why a tone frequency does not cancel, in words an operator can act on:
// from the room's paths (the phase the canceller's updates see, how loud the
// anti-noise would have to be, how far the microphone's noise lies below
// the tone) and from what the best run at that frequency did. Every fix is
// tried in the virtual room before it is offered, and offered with what it
// gave there.
#pragma once

#include <string>
#include <vector>

#include "platform/room/virtual_room.h"
#include "tools/lab/sim/sweep.h"

namespace anc::sim {

// Whether the tone alone, as the station plays it (its 16-bit samples at 0.8
// of full scale), clips the microphone's converter through the primary path,
// from its onset on: no reduction can be read from the microphone while it
// clips.
struct ToneClip {
  bool clips = false;
  double peakDbfs = -1e9;  // the largest sample the tone brings to the microphone, its onset included
  double turnDownDb = 0.0; // to bring that peak safely below full scale; 0 when it clips not
};
struct ToneFacts {
  double frequency = 0.0;
  bool reverse = false;          // the direction whose updates converge
  double marginDeg = 0.0;        // how far the loop's phase lies from +-90 degrees
  double antiNoise = 0.0;        // the anti-noise that cancels, as a fraction of full scale
  double noiseFloorDb = 1e9;     // the tone over the microphone's noise at the microphone
  ToneClip clip;                 // the tone alone at the microphone
};

// The facts of the room at a tone frequency, the station's loop included.
ToneFacts toneFacts(const room::RoomConfig& room, double frequency);

ToneClip toneClip(const room::RoomConfig& room, double frequency);
// "the tone alone reaches the microphone at +3.2 dBFS peak at 400 Hz, above
// full scale: turn the noise loudspeaker down by 10 dB (--primary-gain-db -10
// in the virtual room)"; "" when it clips not. The option's value adds the
// turn-down to the --primary-gain-db already on the room's primary path.
std::string toneClipText(const ToneClip& clip, double frequency, double givenGainDb = 0.0);
// The same for a set of tone frequencies, in one sentence: which of them
// clip, the loudest peak and the dB that bring every one of them safely
// below full scale; "" when none clips.
std::string toneClipSummary(const room::RoomConfig& room, const std::vector<double>& frequencies,
                            double givenGainDb = 0.0);
// The same from each frequency's ToneClip, worked out already.
std::string toneClipSummary(const std::vector<ToneClip>& clips, const std::vector<double>& frequencies,
                            double givenGainDb = 0.0);

enum class FixKind {
  kLouderAntiNoise,    // the secondary path's gain up by `amount` dB
  kQuieterNoise,       // the primary path's gain down by `amount` dB
  kLouderNoise,        // the primary path's gain up by `amount` dB
  kQuieterMicrophone,  // the microphone's noise down by `amount` dB
  kStep,               // another n, the room as it is
  kLongerRun,          // runs of `amount` s
  kMoveMicrophone,     // the secondary path `amount` frames longer (negative: shorter)
};

struct Fix {
  FixKind kind = FixKind::kStep;
  double amount = 0.0;
  std::string text;    // "make the noise quieter by 8 dB"
  // What the virtual room gave with it applied, once checked: the best
  // setting, at the n that is best after the change.
  bool checked = false;
  SweepCell result;
  double seconds = 0.0;  // the runs it was checked in
};

struct Shortfall {
  std::string cause;       // "the anti-noise would need 1.90 of full scale"
  std::vector<Fix> fixes;  // before checkFixes: the candidates; after: those that help, the better first
};

// The reasons, the most decisive first, why `best` (the setting that got
// furthest at this frequency in runs of runSeconds) does not hold 10 dB,
// each with the fixes to try.
std::vector<Shortfall> whyBelow10Db(const ToneFacts& facts, const SweepCell& best, double runSeconds);

// The path with every tap's gain changed by `db`.
room::AcousticPath scaledPath(const room::AcousticPath& path, double db);
// The room with a fix applied. Throws std::invalid_argument where the room
// cannot take it (a gain past what a path holds, a tap moved before 0).
room::RoomConfig withFix(const room::RoomConfig& room, const Fix& fix);

// A tone's advice: its facts, the best setting found, and the reasons.
struct ToneAdvice {
  ToneFacts facts;
  SweepCell best;
  std::vector<Shortfall> why;
  std::vector<SweepCell> searched;  // the room's own step search, when already run; else empty
  std::string otherTone;            // where nothing helps: the nearest tone that cancels, if known
};

// The room the advice is for, and how its runs are made.
struct FixCheck {
  const room::RoomConfig* room = nullptr;
  bool fileRoom = false;      // paths from files: a microphone moved cannot be shown
  double seconds = 30.0;
  double measureSeconds = 2.0;
  std::vector<int> presses;   // the grid of n a step search starts from
  int jobs = 0;
};

// Applies every candidate fix in the virtual room, each searched over n, and
// keeps those that help (a deeper reduction at the end, or 10 dB that holds
// where there was none), the better first. A fix the room cannot take, that
// clips the microphone (other than at first, before 10 dB that holds), or
// that a file room cannot show is dropped. The
// reasons are then ordered by their best fix, the better first.
void checkFixes(const FixCheck& check, std::vector<ToneAdvice>& tones);

// "make the noise quieter by 8 dB -> 28.1 dB at the end (0:n*32, 10 dB after 12.3 s)", and where
// the microphone clipped before the anti-noise pulled it down, for how long.
std::string fixLine(const Fix& fix);

// ", the microphone clipping for the first 8.2 s" for a run that clipped; "" for one that did not.
std::string clippedSecondsText(const SweepCell& cell);

// A tone whose run clips the microphone at first, until the anti-noise
// pulls it down, and then holds its figure: its keys, beside the same tone
// with the noise loudspeaker turned down instead, both as the virtual room
// gives them, so that the operator can weigh the seconds clipped against
// the dB the turn-down costs.
struct ClipAtFirst {
  SweepCell kept;  // the setting found, as it is
  Fix turnDown;    // the primary path down by enough that the tone alone leaves the headroom the
                   // canceller overshoots into; checked: the best setting with it
};
// The turn-down for a tone: its peak at the microphone kept 6 dB below full
// scale, where the anti-noise's overshoot fits; amount 0 where the peak
// lies that far below already.
Fix clipTurnDown(const ToneClip& clip);
// Searches every turn-down over n in the virtual room (check's room and
// runs); a room that cannot take one leaves it unchecked.
void checkTurnDowns(const FixCheck& check, std::vector<ClipAtFirst>& tones);
// "turn the noise loudspeaker down by 8 dB -> 60.2 dB at the end (0:x*5,0:n*32, 10 dB after 3.1 s):
// it gains the 8.2 s clipped and 10 dB 8.9 s sooner, it costs 7.7 dB at the end"
std::string turnDownLine(const ClipAtFirst& tone);

// What a turn-down for the tones that clip does at those that do not: their
// keys run again with the noise loudspeaker turned down, and where that
// loses them reduction, the n about theirs searched again with it.
struct TurnDownCost {
  Fix turnDown;                   // the primary path down by `amount` dB
  std::vector<SweepCell> kept;    // each tone's keys as found, in the room as it is
  std::vector<SweepCell> turned;  // the same keys, turned down
  std::vector<SweepCell> best;    // the n best turned down, searched where the keys lose; else as turned
  bool checked = false;           // false where the room cannot take the turn-down
};
// Runs them in check's room, for check's seconds.
void checkTurnDownCost(const FixCheck& check, TurnDownCost& cost);
// Whether a tone's keys lose reduction turned down: 1 dB at the end, or 10 dB that held.
bool turnDownLoses(const SweepCell& kept, const SweepCell& turned);
// "turned down so, the keys of the 9 tones that do not clip keep their reduction (to 1 dB) at 4 of them; at the
// others it costs up to 28.0 dB (1800 Hz: 65.6 -> 37.6 dB with its keys; 41.2 dB at n 12, the best turned down)";
// "" when unchecked or there are no such tones. Index of the tone that loses most in *worst, or -1.
std::string turnDownCostText(const TurnDownCost& cost, int* worst = nullptr);

// The lines a report prints for a tone, as pairs ("why", text) and ("fix",
// text): each reason with the fixes that help it, and where none of them
// helps anything, a line that says so.
std::vector<std::pair<std::string, std::string>> adviceLines(const ToneAdvice& tone);

}  // namespace anc::sim
