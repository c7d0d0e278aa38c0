// anc-station.exe: the station on Windows's default wave devices and the
// console it runs in. With no arguments it is the station: its menus and
// status messages on standard output, CR LF per line, exit 0 after Enter;
// Ctrl+C and closing the console window end it at once, by the system's own
// handling. --help prints the usage; anything else is refused with status 2.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <memory>

#include "platform/stdout_text_output.h"
#include "platform/windows/console_keyboard.h"
#include "platform/windows/winmm_wave_audio.h"
#include "station/station_driver.h"

static int runProgram(int argc, char** argv) {
  if (argc > 1) {
    CLI::App app{"anc-station: the ANC station on the default wave devices, steered from this console.\n"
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
  anc::StdoutTextOutput out;
  anc::ConsoleKeyboard keyboard;
  anc::WinmmWaveAudio audio;
  auto driver = std::make_unique<anc::StationDriver>(audio, keyboard, out);
  return driver->run();
}

int main(int argc, char** argv) {
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-station: %s\n", e.what());
    return 1;
  }
}
