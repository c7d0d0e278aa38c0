// A sound device that is missing or did not open, in the programs' own
// words and the same on every system: which device, why as far as the
// system says, what the station then does, and what to try. anc-station
// says it on standard error, anc-devices in its report.
#pragma once

#include <string>

#include "platform/wave_audio.h"

namespace anc::cli {

inline const char* deviceWord(bool capture) { return capture ? "capture" : "playback"; }

// "there is no capture device to open (no sound card found, ...)".
inline std::string noDevice(bool capture) {
  return std::string("there is no ") + deviceWord(capture) + " device to open" +
#if defined(_WIN32)
         " (Windows lists no " + (capture ? "microphone or line input" : "loudspeakers or headphones") + ")";
#else
         " (no sound card found, and no sound server such as PulseAudio or PipeWire answering)";
#endif
}

// Why an open of the default device failed, from the wave API's result.
inline std::string openFailure(bool capture, MMRESULT result) {
  const std::string device = std::string("the ") + deviceWord(capture) + " device";
  switch (result) {
    case MMSYSERR_BADDEVICEID:
    case MMSYSERR_NODRIVER:
      return noDevice(capture);
    case WAVERR_BADFORMAT:
      return device + " does not take the station's format (16-bit PCM at 8000 Hz)";
    case MMSYSERR_ALLOCATED:
      return device + " is in use by another program";
    default:
      return device + " did not open (error " + std::to_string(result) + ")";
  }
}

// What the station does without a device, for whoever would start it.
inline std::string runsWithout(bool captureMissing, bool playbackMissing) {
  return std::string("the station runs without ") +
         (captureMissing && playbackMissing ? "either device" : (captureMissing ? "a microphone" : "loudspeakers")) +
         ": it starts, shows its menus and takes keys, but " +
         (captureMissing ? "processes no buffer" : "plays nothing");
}

// What to try; `then` finishes the sentence ("then run anc-devices again").
inline std::string whatToTry(const std::string& then) {
#if defined(_WIN32)
  return "connect a sound card, or turn its microphone and loudspeakers on in Windows's sound settings, " + then;
#else
  return "connect a sound card, or start the sound server (PulseAudio or PipeWire), " + then;
#endif
}

// The same words opening a sentence of their own.
inline std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

inline constexpr const char* kThenRunDevices = "then run anc-devices to see what the station finds";

}  // namespace anc::cli
