// anc-devices.exe: the wave devices Windows lists, which the mapper takes by
// default, and whether the default devices open in the station's formats,
// with the system's own error text when not. Exit 0 only when both open.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/windows/winmm_wave_audio.h"
#include "station/wave_ring.h"
#include "tools/lab/cli/program.h"

// The system's headers after the station's: their macros (WHDR_DONE, ...)
// would otherwise rewrite the station's own constants.
#include <windows.h>
#include <mmsystem.h>

using anc::WinmmWaveAudio;

static int runProgram(int argc, char** argv) {
  CLI::App app{"anc-devices: lists the wave devices, marks the mapper's defaults, and opens the default\n"
               "capture (mono) and playback (stereo) devices in the station's format, 16-bit PCM at 8000 Hz.\n"
               "Exit status 0 when both open, 1 when either fails."};
  anc::cli::setUpProgram(app, "anc-devices");
  if (const int parsed = anc::cli::parseCommandLine(app, argc, argv, "anc-devices", "the usage"); parsed >= 0) {
    return parsed;
  }
  const UINT ins = waveInGetNumDevs(), outs = waveOutGetNumDevs();
  const long inDefault = WinmmWaveAudio::preferredDevice(true), outDefault = WinmmWaveAudio::preferredDevice(false);
  std::printf("Capture devices: %u\n", ins);
  for (UINT i = 0; i < ins; ++i) {
    WAVEINCAPSW caps{};
    if (waveInGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR) {
      std::printf("  %u: %s, %u channel(s)%s\n", i, WinmmWaveAudio::deviceName(true, i).c_str(), caps.wChannels,
                  static_cast<long>(i) == inDefault ? " (default)" : "");
    }
  }
  std::printf("Playback devices: %u\n", outs);
  for (UINT i = 0; i < outs; ++i) {
    WAVEOUTCAPSW caps{};
    if (waveOutGetDevCapsW(i, &caps, sizeof caps) == MMSYSERR_NOERROR) {
      std::printf("  %u: %s, %u channel(s)%s\n", i, WinmmWaveAudio::deviceName(false, i).c_str(), caps.wChannels,
                  static_cast<long>(i) == outDefault ? " (default)" : "");
    }
  }
  std::printf("\nThe station's formats on the default devices:\n");
  const std::string capture = WinmmWaveAudio::tryDefault(true, anc::kCaptureFormat);
  const std::string playback = WinmmWaveAudio::tryDefault(false, anc::kPlaybackFormat);
  std::printf("  capture, mono 16-bit 8000 Hz:    %s%s\n", capture.empty() ? "opens" : "FAILS: ", capture.c_str());
  std::printf("  playback, stereo 16-bit 8000 Hz: %s%s\n", playback.empty() ? "opens" : "FAILS: ", playback.c_str());
  return capture.empty() && playback.empty() ? 0 : 1;
}

int main(int argc, char** argv) {
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-devices: %s\n", e.what());
    return 1;
  }
}
