/*
 * Turns the station's command line into an Options value and tells the caller whether to go on.
 * The parser writes straight into the caller's fields, and a result of zero or more is an exit
 * status while -1 means run the station. The platform decides only the wording of the help, and a
 * build switch decides whether a measurement can be given.
 */
#include "tools/anc-station/options.h"

#include <CLI/CLI.hpp>

#include <cstdio>

#include "tools/lab/cli/non_empty.h"
#include "tools/lab/cli/program.h"

namespace anc::stationtool {

namespace {

#if defined(_WIN32)
// Ends in a line break because the description of the keys is appended directly.
constexpr const char* kWhat =
    "anc-station: the ANC station on the default wave devices, steered from this console.\n";
// Spliced into the help of --record as the subject of "then end the station", so it must stay a
// plural phrase without a full stop.
constexpr const char* kEndedBy = "Ctrl+C, Ctrl+Break or closing the window";
#else
constexpr const char* kWhat = "anc-station: the ANC station on the default sound card, steered from this terminal.\n";
constexpr const char* kEndedBy = "Ctrl+C, SIGTERM or SIGHUP";
#endif

}  // namespace

// Fields whose option is absent keep the value they came with, so the caller passes a fresh
// Options.
int parseOptions(int argc, char** argv, Options& options) {
  std::string& monitorAt = options.monitorAt;
  std::string& recordDir = options.recordDir;
  // Without arguments no parser is built and the defaults stand.
  if (argc > 1) {
    CLI::App app{std::string(kWhat) +
                 "Plays the noise tone on the left output, the anti-noise on the right, listens to the\n"
                 "default input. Keys: z/x tone down/up, n/m step down/up, r direction, j weights\n"
                 "updating/fixed, space anti-noise on/off, Enter stop.\n"
                 "Volume first: the tone plays at 0.8 of full scale from the first second, and the anti-noise\n"
                 "can grow to full scale before the guard clears it: start with the volume turned down."};
    cli::setUpProgram(app, "anc-station");
    // An empty value is refused because an empty string would look the same as the option not
    // being given, and the view would be missing without a word.
    app.add_option("--monitor", monitorAt,
                   "serve a live view of the station on [ADDRESS:]PORT (default address 127.0.0.1; the page "
                   "has no password, so give another address only on a network you trust)")
        ->check(cli::kNonEmpty);
    app.add_option("--record", recordDir,
                   std::string("also record the run into this folder (created if need be; it must not hold a "
                               "recording yet): capture.wav, playback.wav, keys.csv, summary.txt, for 'anc-sim replay "
                               "DIR'; ") +
                       kEndedBy + " then end the station and still complete the recording (exit status 128 + the signal)")
        ->check(cli::kNonEmpty);
    app.add_flag("--autopilot", options.autopilot,
                 "an automatic operator beside you: it presses n, m and r (z or x when no step brings the tone "
                 "40 dB down), through the station's own keyboard, from what the station shows after every buffer, to bring the tone down; your keys go first, z "
                 "and x give it a new tone to tune, while space or j is in force it waits; Enter stays yours; what "
                 "it pressed and why goes to standard error, the console is unchanged");
#if defined(ANC_STATION_KEYS)
    // Exists only in builds with ANC_STATION_KEYS; elsewhere the parser does not know --measured
    // and the help does not list it.
    app.add_option("--measured", options.measuredDir,
                   "a measurement's folder (anc-measure --out wrote it): from the tone's onset at the microphone the "
                   "station finds this start's loop delay and the keys for this start (direction, n, and another "
                   "tone if this one cannot be brought 40 dB down), and says them on standard error as soon as "
                   "they are known and again when the run ends, and in the live view; the console is unchanged")
        ->check(cli::kNonEmpty);
#endif
    // Zero or more means the program is finished, after printing help or refusing an argument; a
    // negative value means the line was accepted.
    if (const int parsed = cli::parseCommandLine(app, argc, argv, "anc-station", "the usage"); parsed >= 0) {
      return parsed;
    }
  }
  // Reached both with no arguments and after a successful parse; it must stay negative, since main
  // exits on any status from 0 up.
  return -1;
}

}  // namespace anc::stationtool
