// anc-devices: what the station would find. Lists the audio host APIs and
// devices, marks the defaults, and opens the default capture (mono) and
// playback (stereo) devices in the station's exact format, 16-bit PCM at
// 8000 frames per second. Exit status 0 only when both open.
#include <CLI/CLI.hpp>
#include <portaudio.h>

#include <cstdio>
#include <exception>
#include <cstdlib>
#include <string>

#include "platform/host_console.h"
#include "platform/portaudio/portaudio_wave_audio.h"
#include "station/wave_ring.h"
#include "tools/lab/cli/no_device.h"
#include "tools/lab/cli/program.h"

// Why the default device of one direction does not open, or "".
static std::string failure(bool capture, const anc::WAVEFORMATEX& format) {
  const char* why = anc::PortAudioWaveAudio::tryDefault(capture, format);
  return why == nullptr ? std::string() : std::string(why);
}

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
  const bool noCapture = Pa_GetDefaultInputDevice() == paNoDevice;
  const bool noPlayback = Pa_GetDefaultOutputDevice() == paNoDevice;
  Pa_Terminate();

  // No device is said in the station's words; a device that is there but
  // refuses keeps the audio library's reason, which names the trouble.
  std::printf("\nThe station's formats on the default devices:\n");
  const std::string capture = noCapture ? anc::cli::noDevice(true) : failure(true, anc::kCaptureFormat);
  std::printf("  capture, mono 16-bit 8000 Hz:    %s%s\n", capture.empty() ? "opens" : "FAILS: ", capture.c_str());
  const std::string playback = noPlayback ? anc::cli::noDevice(false) : failure(false, anc::kPlaybackFormat);
  std::printf("  playback, stereo 16-bit 8000 Hz: %s%s\n", playback.empty() ? "opens" : "FAILS: ", playback.c_str());
  if (!capture.empty() || !playback.empty()) {
    std::printf("\n%s.\n%s.\n", anc::cli::sentence(anc::cli::runsWithout(!capture.empty(), !playback.empty())).c_str(),
                anc::cli::sentence(anc::cli::whatToTry("then run anc-devices again")).c_str());
    return 1;
  }
  return 0;
}

int main(int argc, char** argv) {
  // Its answer is on standard output: lost there, the run failed.
  anc::keepStandardStreamsOpen();
  int status = 1;
  // Nothing may escape main: what cannot be handled is said, with status 1.
  try {
    status = runProgram(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", "anc-devices", e.what());
  }
  return anc::checkStandardOutput("anc-devices", status, false);
}
