// A recorded run replayed through the real StationDriver, with the figures
// anc-sim shows for its own runs: microphone level and noise reduction per
// second, keys marked.
#pragma once

#include "platform/text_output.h"
#include "tools/lab/record/replay.h"
#include "tools/lab/sim/simulation.h"

namespace anc::sim {

struct ReplayReport {
  int exitStatus = -1;
  std::int64_t compared = 0;  // buffers identical, from the first
  bool identical = false;     // every replayable buffer came out as recorded
  bool differed = false;      // a sample differed: `difference` says where
  record::ReplayDifference difference;
  bool suppliedEnter = false;
  // A real room has no "noise alone" signal to compare with, so the noise
  // reduction of a recording is measured against the tone alone: what the
  // microphone heard in the first 60 ms after the tone reached it, before
  // any anti-noise could. False when the tone never rose above the noise.
  bool haveReference = false;
  double toneAloneDbfs = 0.0;
  double toneHeardAt = 0.0;   // s
  SimulationResult timeline;  // rows and keys only
};

ReplayReport replayRecording(const record::Recording& recording, TextOutput& out);

}  // namespace anc::sim
