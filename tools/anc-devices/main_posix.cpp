// anc-devices: what the station would find. Lists the audio host APIs and
// devices, marks the defaults, and opens the default capture (mono) and
// playback (stereo) devices in the station's exact format, 16-bit PCM at
// 8000 frames per second. Exit status 0 only when both open.
#include <CLI/CLI.hpp>
#include <portaudio.h>

#include <cstdio>
#include <exception>
#include <cstdlib>

#include "platform/portaudio/portaudio_wave_audio.h"
#include "station/wave_ring.h"
#include "tools/lab/cli/program.h"

static int runProgram(int argc, char** argv) {
  CLI::App app{"anc-devices: lists the audio host APIs and devices, marks the defaults, and opens the default\n"
               "capture (mono) and playback (stereo) devices in the station's format, 16-bit PCM at 8000 Hz.\n"
               "Exit status 0 when both open, 1 when either fails."};
  anc::cli::setUpProgram(app, "anc-devices");
  if (const int parsed = anc::cli::parseCommandLine(app, argc, argv, "anc-devices", "the usage"); parsed >= 0) {
    return parsed;
  }
  setenv("JACK_NO_START_SERVER", "1", 1);
  PaError e = paNoError;
  {
    anc::QuietStderr quiet;
    e = Pa_Initialize();
  }
  if (e != paNoError) {
    std::printf("The audio library could not start: %s\n", Pa_GetErrorText(e));
    return 1;
  }
  std::printf("%s\n\n", Pa_GetVersionText());
  const PaHostApiIndex apis = Pa_GetHostApiCount();
  for (PaHostApiIndex a = 0; a < apis; ++a) {
    const PaHostApiInfo* api = Pa_GetHostApiInfo(a);
    std::printf("Host API %d: %s%s, %d device(s)\n", a, api->name, a == Pa_GetDefaultHostApi() ? " (default)" : "",
                api->deviceCount);
  }
  const PaDeviceIndex devices = Pa_GetDeviceCount();
  std::printf("\n");
  for (PaDeviceIndex d = 0; d < devices; ++d) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
    std::printf("Device %d: %s [%s] in %d, out %d, default rate %.0f Hz%s%s\n", d, info->name,
                Pa_GetHostApiInfo(info->hostApi)->name, info->maxInputChannels, info->maxOutputChannels,
                info->defaultSampleRate, d == Pa_GetDefaultInputDevice() ? ", default input" : "",
                d == Pa_GetDefaultOutputDevice() ? ", default output" : "");
  }
  if (devices <= 0) std::printf("No audio devices.\n");
  Pa_Terminate();

  std::printf("\nThe station's formats on the default devices:\n");
  const char* capture = anc::PortAudioWaveAudio::tryDefault(true, anc::kCaptureFormat);
  const char* captureWhy = capture == nullptr ? "" : capture;
  const bool captureOk = capture == nullptr;
  std::printf("  capture, mono 16-bit 8000 Hz:    %s%s\n", captureOk ? "opens" : "FAILS: ", captureWhy);
  const char* playback = anc::PortAudioWaveAudio::tryDefault(false, anc::kPlaybackFormat);
  const bool playbackOk = playback == nullptr;
  std::printf("  playback, stereo 16-bit 8000 Hz: %s%s\n", playbackOk ? "opens" : "FAILS: ",
              playbackOk ? "" : playback);
  if (!captureOk || !playbackOk) {
    std::printf("\nThe station would run without %s: it starts, shows its menus and takes keys,\n"
                "but %s.\n",
                !captureOk && !playbackOk ? "either device" : (!captureOk ? "a microphone" : "loudspeakers"),
                !captureOk ? "processes no buffer" : "plays nothing");
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  // Nothing may escape main: what cannot be handled is said, with status 1.
  try {
    return runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", "anc-devices", e.what());
    return 1;
  }
}
