// anc-station: the station on the default sound card (Windows's wave audio
// there, PortAudio elsewhere) and the terminal or console it runs in. With
// no arguments it is the station: reads no files, prints only its menus and
// status messages, exits 0 after Enter; on standard error it says when a
// device did not open (at start) or no buffer came at all (at the end). --help prints its usage; --monitor
// [ADDRESS:]PORT serves a live view of it beside the console; --record DIR
// records the run for replay (then Ctrl+C, SIGTERM and SIGHUP, or on
// Windows Ctrl+C, Ctrl+Break and closing the window, end the station at once
// but complete the recording, and the exit status is 128 + the signal);
// anything else, an empty value included, is refused with status 2 before a
// device opens. The options (options.cpp) and the run with its report
// (run.cpp) are pieces of their own.
#include <cstdio>
#include <exception>

#include "platform/host_console.h"
#include "tools/anc-station/options.h"
#include "tools/anc-station/run.h"

int main(int argc, char** argv) {
  anc::keepStandardStreamsOpen();
  anc::keepRunningPastFileSizeLimits();
  // Nothing may escape main: what cannot be handled is said, with status 1.
  try {
    anc::stationtool::Options options;
    if (const int status = anc::stationtool::parseOptions(argc, argv, options); status >= 0) return status;
    return anc::stationtool::runStation(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", "anc-station", e.what());
    return 1;
  }
}
