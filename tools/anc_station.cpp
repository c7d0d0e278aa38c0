// anc-station: the station on the default sound card and the controlling
// terminal. With no arguments it is the station: reads no files, prints only
// its menus and status messages, exits 0 after Enter. --help prints its
// usage; anything else is refused with status 2 before a device opens.
#include <CLI/CLI.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/portaudio/portaudio_wave_audio.h"
#include "platform/stdout_text_output.h"
#include "platform/terminal/terminal_keyboard.h"
#include "station/station_driver.h"

int main(int argc, char** argv) {
  if (argc > 1) {
    CLI::App app{"anc-station: the ANC station on the default sound card, steered from this terminal.\n"
                 "Plays the noise tone on the left output, the anti-noise on the right, listens to the\n"
                 "default input. Keys: z/x tone down/up, n/m step down/up, r direction, j weights\n"
                 "updating/fixed, space anti-noise on/off, Enter stop. It takes no other arguments."};
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
      return app.exit(e);
    } catch (const CLI::ParseError& e) {
      std::fprintf(stderr, "anc-station: %s\nRun with --help for the usage.\n", e.what());
      return 2;
    }
  }
  // The station prints no diagnostics: the sound system's own chatter on
  // standard error (ALSA, JACK probing) is kept off the console for good.
  // No JACK server is started on the station's behalf.
  setenv("JACK_NO_START_SERVER", "1", 1);
  anc::QuietStderr quiet;

  anc::StdoutTextOutput out;
  anc::TerminalKeyboard keyboard;
  anc::PortAudioWaveAudio audio;
  auto driver = std::make_unique<anc::StationDriver>(audio, keyboard, out);
  return driver->run();
}
