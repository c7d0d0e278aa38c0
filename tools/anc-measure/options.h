// anc-measure's command line: what the user asked for, checked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/room/virtual_room.h"
#include "tools/lab/measure/measured_loop.h"
#include "tools/lab/output/output_file.h"
#include "tools/lab/rooms/room_options.h"

namespace anc::measure {

inline constexpr int kUsageError = 2;
inline constexpr int kBadSetUp = 1;

struct Options {
  Plan plan;                    // the excitation: level, periods
  int repeat = 3;               // starts, the devices reopened for each
  double sweepSeconds = 30.0;   // station time of each predicting run
  bool noSweep = false;
  int jobs = 0;
  bool useRoom = false;         // the virtual room, not the sound card
  room::RoomConfig room;        // when useRoom
  double primaryGainDb = 0.0;   // --primary-gain-db, already on room's primary path
  std::string where;            // what is measured, in words
  // The outputs, opened (under temporary names) before anything is played.
  std::unique_ptr<output::OutputFile> primaryFile, secondaryFile, loopFile, plotFile;
  // The folder made for this run's files when --out was not given, else
  // "": said before anything is played, and removed again if left empty.
  std::string madeFolder;
  // The keys for a later start of the station: the measurement's folder
  // and that start's recording (both given, or neither); nothing is played.
  std::string measuredDir, thisStart;
};

// Parses and checks the command line, and opens the outputs. Returns -1 to
// go on, or the exit status (after --help, or a refusal said on standard
// error).
int parseOptions(int argc, char** argv, Options& options);

}  // namespace anc::measure
