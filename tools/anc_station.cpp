// anc-station: the station on the default sound card and the controlling
// terminal. Takes no arguments, reads no files; prints only its menus and
// status messages; exits 0 after Enter.
#include <unistd.h>

#include <cstdlib>
#include <memory>

#include "platform/portaudio/portaudio_wave_audio.h"
#include "platform/stdout_text_output.h"
#include "platform/terminal/terminal_keyboard.h"
#include "station/station_driver.h"

int main() {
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
