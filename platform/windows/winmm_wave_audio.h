// WinmmWaveAudio: the wave-audio interface on Windows's own wave API
// (winmm), on the system's default devices (WAVE_MAPPER).
//
// The station's headers are its own type; each is bridged to a system
// WAVEHDR that the back-end keeps. Completions come through a wave callback
// (CALLBACK_FUNCTION) on the system's audio thread, which does one atomic
// store (capture) or one compare-and-swap (playback) on the station's
// dwFlags and nothing else: no lock, no allocation, no I/O, no other call.
//
//  - Capture: the system fills the station's own sample memory; on WIM_DATA
//    the callback sets dwBytesRecorded and then dwFlags to exactly
//    WHDR_PREPARED | WHDR_DONE with release order.
//  - Playback: waveOutWrite copies the samples into one of 64 buffers the
//    back-end owns and writes that, so the system never reads the station's
//    memory after the call returns; a buffer written again while its earlier
//    copy still plays queues behind it. When every buffer is in the system's
//    hands the write is refused and counted (droppedPlaybackBuffers).
//  - Unprepare on a running capture device fails with WAVERR_STILLPLAYING
//    for a queued header; once capture is stopped the queue is returned
//    (waveInReset) and unprepare succeeds. Close is safe in any state: it
//    returns the queue, releases every header (asking again while the
//    driver is still busy) and waits for the driver's close message, after
//    which no callback comes. Should the driver never close, the back-end's
//    memory is kept for good rather than freed under its callbacks.
//  - A failed open leaves a null handle on which every call fails harmlessly.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/wave_audio.h"

namespace anc {

class WinmmWaveAudio final : public WaveAudio {
 public:
  WinmmWaveAudio();
  ~WinmmWaveAudio() override;
  WinmmWaveAudio(const WinmmWaveAudio&) = delete;
  WinmmWaveAudio& operator=(const WinmmWaveAudio&) = delete;

  MMRESULT waveInOpen(HWAVEIN* device, UINT deviceId, const WAVEFORMATEX* format,
                      DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
  MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInStart(HWAVEIN device) override;
  MMRESULT waveInStop(HWAVEIN device) override;
  MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveInClose(HWAVEIN device) override;
  MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                       DWORD_PTR callback, DWORD_PTR instance, DWORD flags) override;
  MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutPause(HWAVEOUT device) override;
  MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) override;
  MMRESULT waveOutClose(HWAVEOUT device) override;

  std::int64_t droppedPlaybackBuffers() const;
  // False when a device would not close and its driver may still call back.
  bool closedCleanly() const;

  // Opens (and closes) the default device of one direction in a format, as
  // the station does; an empty string, or the system's own error text.
  static std::string tryDefault(bool capture, const WAVEFORMATEX& format);
  // The device the wave mapper takes by default (-1 when it cannot say),
  // a device's name (UTF-8; empty when there is none), and both defaults'
  // names in one line, for recordings.
  static long preferredDevice(bool capture);
  static std::string deviceName(bool capture, unsigned id);
  static std::string defaultDeviceNames();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace anc
