// anc-measure: the room as the station sees it. Plays a maximum-length
// sequence through the station's own ring on the left loudspeaker, then the
// right, and deconvolves what the microphone captured into the primary and
// secondary paths, loop delay included; repeats with the devices reopened,
// measures the clock drift, and predicts per tone frequency the direction
// and step size that cancel, from the virtual room run on the measured paths.
// The options (options.cpp), the measuring and predicting (run.cpp) and the
// report (report.cpp) are pieces of their own.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/host_console.h"
#include "tools/anc-measure/options.h"
#include "tools/anc-measure/report.h"
#include "tools/anc-measure/run.h"
#include "tools/lab/measure/start_keys.h"
#include "tools/lab/replay/replay.h"
#include "features/record/station_recorder.h"
#include "tools/lab/sim/sweep.h"
#include "tools/lab/sim/work_ended.h"

namespace {

// The keys for one start of the station: the measured loop shifted to where
// this start's tone arrived, and the same prediction on it.
int keysForThisStart(anc::measure::Options& options) {
  using namespace anc::measure;
  const MeasuredStart measured = loadMeasurement(options.measuredDir);
  const anc::replay::Recording recording = anc::replay::loadRecording(options.thisStart);
  // A start's recording is a few seconds: read whole.
  const StartShift shift =
      startShift(measured.start, anc::replay::readWhole(recording.dir, anc::record::kCaptureFile, 1),
                 anc::replay::readWhole(recording.dir, anc::record::kPlaybackFile, 2));
  std::printf("anc-measure: this start (recorded in %s) against the measurement in %s\n", options.thisStart.c_str(),
              options.measuredDir.c_str());
  // What the shifted loop cannot explain of what the microphone heard: a
  // recording of another room, or of another level, is no start of this one.
  if (shift.residualDb > kStartMatchDb) {
    std::fprintf(stderr,
                 "anc-measure: the microphone in %s heard what the measured loop does not explain at any delay (%.1f "
                 "dB of it left over at best, %.0f dB or less needed): another room, another level or another "
                 "microphone than in %s; measure again\n",
                 options.thisStart.c_str(), shift.residualDb, kStartMatchDb, options.measuredDir.c_str());
    return kBadSetUp;
  }
  const std::vector<StartResult> starts = {shifted(measured.start, shift.frames)};
  const Loop loop = summarise(starts);
  std::printf("this start's loop delay: %d frames (secondary), %+d frames (%+.1f ms) against the measured %d; the\n"
              "measured loop so shifted explains what the microphone heard at the tone's onset to %.1f dB\n",
              starts[0].secondary.delay, shift.frames, shift.frames * 1000.0 / anc::kSampleRate,
              measured.start.secondary.delay, shift.residualDb);
  const std::vector<double> frequencies = anc::sim::stationTones();
  Prediction prediction;
  if (!options.noSweep) prediction = predict(options, starts, loop, frequencies);
  return printPerFrequency(options, Reproduction{}, starts, loop, frequencies, options.noSweep ? nullptr : &prediction);
}

// A folder made for this run and left empty by a failed one goes again.
void dropMadeFolder(anc::measure::Options& options) {
  if (options.madeFolder.empty()) return;
  for (auto* file : {&options.primaryFile, &options.secondaryFile, &options.loopFile, &options.plotFile}) file->reset();
  std::error_code ec;
  std::filesystem::remove(options.madeFolder, ec);
}

int measureAndPredict(anc::measure::Options& options) {
  using namespace anc::measure;
  printPlan(options);
  std::vector<StartResult> starts;
  int status = measureStarts(options, starts);
  if (status == 0) {
    const Loop loop = summarise(starts);
    printStarts(options, starts, loop);
    Reproduction reproduction;
    status = writeResponses(options, starts, loop, reproduction);
    if (status == 0) {
      const std::vector<double> frequencies = anc::sim::stationTones();
      Prediction prediction;
      // The measurement is on disk: asked to end while predicting, the run
      // keeps it and ends as with --no-sweep, its picture drawn.
      int ended = 0;
      if (!options.noSweep) {
        try {
          prediction = predict(options, starts, loop, frequencies);
        } catch (const anc::sim::WorkEnded& e) {
          ended = e.signal;
          std::fprintf(stderr, "anc-measure: ended by %s while predicting: the measurement is kept, without the "
                       "prediction (as with --no-sweep)\n", anc::sim::endRequestName(ended).c_str());
        }
      }
      status = printPerFrequency(options, reproduction, starts, loop, frequencies,
                                 options.noSweep || ended != 0 ? nullptr : &prediction);
      return ended != 0 && status == 0 ? 128 + ended : status;
    }
  }
  dropMadeFolder(options);
  return status;
}

int runTool(int argc, char** argv) {
  using namespace anc::measure;
  Options options;
  if (const int status = parseOptions(argc, argv, options); status >= 0) return status;
  try {
    if (!options.thisStart.empty()) return keysForThisStart(options);
    return measureAndPredict(options);
  } catch (const anc::sim::WorkEnded& e) {
    // A measurement cut short is no measurement: the outputs, still under
    // their temporary names, go, and so does a folder made for them.
    for (auto* file : {&options.primaryFile, &options.secondaryFile, &options.loopFile, &options.plotFile}) file->reset();
    dropMadeFolder(options);
    std::fflush(stdout);
    std::fprintf(stderr, "\nanc-measure: ended by %s before the measurement was done: nothing was written\n",
                 anc::sim::endRequestName(e.signal).c_str());
    return 128 + e.signal;
  }
}

}  // namespace

int main(int argc, char** argv) {
  anc::keepStandardStreamsOpen();
  anc::keepRunningPastFileSizeLimits();
  anc::keepRunningPastBrokenPipes();
  // From before the first file is made: Ctrl+C, SIGTERM or SIGHUP ends the
  // measurement at its next buffer or batch, with none of its files left.
  anc::deferEndRequests();
  anc::sim::setEndPoll(&anc::endRequest);
  int status = 1;
  try {
    status = runTool(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-measure: %s\n", e.what());
  }
  return anc::checkStandardOutput("anc-measure", status);
}
