// A recorded run replayed through the real StationDriver, with the figures
// anc-sim shows for its own runs: microphone level and noise reduction per
// second, keys marked.
#pragma once

#include "platform/text_output.h"
#include "tools/lab/replay/replay.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {

struct ReplayReport {
  int exitStatus = -1;
  std::int64_t compared = 0;  // buffers identical, from the first
  bool identical = false;     // every replayable buffer came out as recorded
  bool differed = false;      // a sample differed: `difference` says where
  replay::ReplayDifference difference;
  bool suppliedEnter = false;
  // A real room has no "noise alone" signal to compare with, so the noise
  // reduction of a recording is measured against the tone alone: what the
  // microphone heard in the first 60 ms after the tone reached it, before
  // any anti-noise could. False when the tone never rose above the noise.
  bool haveReference = false;
  double toneAloneDbfs = 0.0;
  double toneHeardAt = 0.0;   // s
  bool toneAloneClipped = false;  // the microphone clipped on the tone alone: its level reads low
  // Each later tone (after z or x) against its own level alone. The
  // anti-noise reaches the microphone with the new tone, so that level is
  // estimated: the microphone's component at the tone's frequency fitted, by
  // least squares over 50 ms windows, as the left channel's times one gain
  // plus the right channel's times another, both a loop delay earlier; the
  // first gain times the left channel is the tone alone.
  struct ToneReference {
    double frequency = 0.0;
    double heardFrom = 0.0;     // s of the recording
    bool estimated = false;     // false: too little changed on the right to tell; the tone before's level is used
    double toneAloneDbfs = 0.0;
    int windows = 0;
  };
  std::vector<ToneReference> laterTones;
  SimulationResult timeline;  // rows and keys only
  // The readers' counters: the most samples of the files held at once, and
  // the blocks read to get them.
  std::size_t peakHeldSamples = 0;
  std::int64_t blocksRead = 0;
};

// blockFrames: how much of each file is read at a time (at least 480
// frames, the longest window the meters take at once); the replay holds
// three such blocks at most, however long the recording.
ReplayReport replayRecording(const replay::Recording& recording, TextOutput& out,
                             std::int64_t blockFrames = replay::WavPartsReader::kBlockFrames);

}  // namespace anc::sim
