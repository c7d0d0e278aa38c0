// anc-devices.exe: the wave devices Windows lists, which the mapper takes by
// default, and whether the default devices open in the station's formats:
// no device in the station's words, a device that refuses with the system's
// own error text, then what to try. Exit 0 only when both open.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <string>

#include "platform/windows/winmm_wave_audio.h"
#include "station/wave_ring.h"
#include "tools/lab/cli/no_device.h"
#include "tools/lab/cli/program.h"
#include "platform/host_console.h"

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
  // No device is said in the station's words (the system's own text, "a
  // device ID ... out of range", says nothing to a user); a device that is
  // there but refuses keeps the system's reason.
  std::printf("\nThe station's formats on the default devices:\n");
  const std::string capture = ins == 0 ? anc::cli::noDevice(true) : WinmmWaveAudio::tryDefault(true, anc::kCaptureFormat);
  const std::string playback =
      outs == 0 ? anc::cli::noDevice(false) : WinmmWaveAudio::tryDefault(false, anc::kPlaybackFormat);
  std::printf("  capture, mono 16-bit 8000 Hz:    %s%s\n", capture.empty() ? "opens" : "FAILS: ", capture.c_str());
  std::printf("  playback, stereo 16-bit 8000 Hz: %s%s\n", playback.empty() ? "opens" : "FAILS: ", playback.c_str());
  if (!capture.empty() || !playback.empty()) {
    std::printf("\n%s.\n%s.\n", anc::cli::sentence(anc::cli::runsWithout(!capture.empty(), !playback.empty())).c_str(),
                anc::cli::sentence(anc::cli::whatToTry("then run anc-devices again")).c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  int status = 1;
  try {
    status = runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "anc-devices: %s\n", e.what());
  }
  // Its answer is on standard output: lost there, the run failed.
  return anc::checkStandardOutput("anc-devices", status, false);
}
