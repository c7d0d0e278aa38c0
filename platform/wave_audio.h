// WaveAudio: the station's wave-audio device interface, in the shape of the
// classic PC wave API: thirteen operations on a capture (wave-in) and a
// playback (wave-out) device, buffers described by WAVEHDR headers whose
// dwFlags the device changes from outside the station's control flow.
//
// Contract every back-end keeps (the station driver relies on nothing else):
//  - waveInOpen/waveOutOpen open the default device (WAVE_MAPPER) for the
//    given format, with no callback (CALLBACK_NULL). On failure the handle
//    is set to nullptr and every later call with it fails without effect.
//  - waveInPrepareHeader/waveOutPrepareHeader set WHDR_PREPARED in dwFlags.
//  - waveInAddBuffer appends the buffer to the capture queue (setting
//    WHDR_INQUEUE). Queued buffers are filled completely and in the order
//    added; on completing one the device sets dwBytesRecorded and leaves
//    dwFlags equal to WHDR_PREPARED | WHDR_DONE (3), published with release
//    order after the samples are in place.
//  - waveInStart begins capture into the first queued buffer; waveInStop
//    stops it.
//  - waveOutWrite appends the buffer to the play queue; queued buffers play
//    back to back in the order written, starting with the first one written.
//    A header may be written again while still queued; what it plays is then
//    the device's concern.
//  - waveOutPause halts playback at once; queued buffers are not played out.
//  - Unprepare and close are safe whatever state the buffers are in: after
//    them the device touches neither header nor sample memory again.
//  - Which thread: every operation is called from the station's one thread.
//    The device may write dwFlags (atomically) and the samples and
//    dwBytesRecorded of a queued buffer from its own thread; the station
//    touches a capture buffer's samples only between reading dwFlags == 3
//    (acquire) and handing the buffer back.
#pragma once

#include <atomic>
#include <cstdint>

namespace anc {

using MMRESULT = std::uint32_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using DWORD_PTR = std::uintptr_t;

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_ERROR = 1;
inline constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
inline constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
inline constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
inline constexpr MMRESULT MMSYSERR_NODRIVER = 6;
inline constexpr MMRESULT MMSYSERR_NOMEM = 7;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT WAVERR_BADFORMAT = 32;
inline constexpr MMRESULT WAVERR_STILLPLAYING = 33;
inline constexpr MMRESULT WAVERR_UNPREPARED = 34;

inline constexpr UINT WAVE_MAPPER = 0xFFFFFFFFU;
inline constexpr DWORD CALLBACK_NULL = 0;
inline constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

inline constexpr DWORD WHDR_DONE = 0x01;
inline constexpr DWORD WHDR_PREPARED = 0x02;
inline constexpr DWORD WHDR_INQUEUE = 0x10;

struct WAVEFORMATEX {
  std::uint16_t wFormatTag;
  std::uint16_t nChannels;
  std::uint32_t nSamplesPerSec;
  std::uint32_t nAvgBytesPerSec;
  std::uint16_t nBlockAlign;
  std::uint16_t wBitsPerSample;
  std::uint16_t cbSize;
};

struct WAVEHDR {
  char* lpData = nullptr;
  DWORD dwBufferLength = 0;
  DWORD dwBytesRecorded = 0;
  DWORD_PTR dwUser = 0;
  // Changed by the device from its own thread: always read afresh.
  std::atomic<DWORD> dwFlags{0};
  DWORD dwLoops = 0;
  WAVEHDR* lpNext = nullptr;
  DWORD_PTR reserved = 0;
};

// Zeroes every field of a header the station owns (the header is not in a
// device's hands when this is called).
inline void clearHeader(WAVEHDR& header) {
  header.lpData = nullptr;
  header.dwBufferLength = 0;
  header.dwBytesRecorded = 0;
  header.dwUser = 0;
  header.dwFlags.store(0, std::memory_order_relaxed);
  header.dwLoops = 0;
  header.lpNext = nullptr;
  header.reserved = 0;
}

// True when f is 16-bit linear PCM at rate with the given channel count,
// the only formats the station's back-ends play and record.
inline bool isPcm16(const WAVEFORMATEX* f, std::uint32_t rate, int channels) {
  return f != nullptr && f->wFormatTag == WAVE_FORMAT_PCM && f->nChannels == channels &&
         f->nSamplesPerSec == rate && f->wBitsPerSample == 16 && f->nBlockAlign == 2 * channels;
}

// Opaque handles. The tags are never defined: each back-end converts a
// pointer to its own device object to and from the handle type.
struct WaveInDevice;
struct WaveOutDevice;
using HWAVEIN = WaveInDevice*;
using HWAVEOUT = WaveOutDevice*;

class WaveAudio {
 public:
  virtual ~WaveAudio() = default;

  virtual MMRESULT waveInOpen(HWAVEIN* device, UINT deviceId, const WAVEFORMATEX* format,
                              DWORD_PTR callback, DWORD_PTR instance, DWORD flags) = 0;
  virtual MMRESULT waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) = 0;
  virtual MMRESULT waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT headerSize) = 0;
  virtual MMRESULT waveInStart(HWAVEIN device) = 0;
  virtual MMRESULT waveInStop(HWAVEIN device) = 0;
  virtual MMRESULT waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT headerSize) = 0;
  virtual MMRESULT waveInClose(HWAVEIN device) = 0;

  virtual MMRESULT waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                               DWORD_PTR callback, DWORD_PTR instance, DWORD flags) = 0;
  virtual MMRESULT waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) = 0;
  virtual MMRESULT waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT headerSize) = 0;
  virtual MMRESULT waveOutPause(HWAVEOUT device) = 0;
  virtual MMRESULT waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT headerSize) = 0;
  virtual MMRESULT waveOutClose(HWAVEOUT device) = 0;
};

// A wave-audio device in front of another: every call goes to `inner`
// unchanged, unless a subclass that watches the calls overrides it (and
// still hands it on).
class ForwardingWaveAudio : public WaveAudio {
 public:
  explicit ForwardingWaveAudio(WaveAudio& inner) : inner_(inner) {}

  MMRESULT waveInOpen(HWAVEIN* d, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) override {
    return inner_.waveInOpen(d, id, f, cb, inst, fl);
  }
  MMRESULT waveInPrepareHeader(HWAVEIN d, WAVEHDR* h, UINT s) override { return inner_.waveInPrepareHeader(d, h, s); }
  MMRESULT waveInAddBuffer(HWAVEIN d, WAVEHDR* h, UINT s) override { return inner_.waveInAddBuffer(d, h, s); }
  MMRESULT waveInStart(HWAVEIN d) override { return inner_.waveInStart(d); }
  MMRESULT waveInStop(HWAVEIN d) override { return inner_.waveInStop(d); }
  MMRESULT waveInUnprepareHeader(HWAVEIN d, WAVEHDR* h, UINT s) override {
    return inner_.waveInUnprepareHeader(d, h, s);
  }
  MMRESULT waveInClose(HWAVEIN d) override { return inner_.waveInClose(d); }
  MMRESULT waveOutOpen(HWAVEOUT* d, UINT id, const WAVEFORMATEX* f, DWORD_PTR cb, DWORD_PTR inst, DWORD fl) override {
    return inner_.waveOutOpen(d, id, f, cb, inst, fl);
  }
  MMRESULT waveOutPrepareHeader(HWAVEOUT d, WAVEHDR* h, UINT s) override {
    return inner_.waveOutPrepareHeader(d, h, s);
  }
  MMRESULT waveOutWrite(HWAVEOUT d, WAVEHDR* h, UINT s) override { return inner_.waveOutWrite(d, h, s); }
  MMRESULT waveOutPause(HWAVEOUT d) override { return inner_.waveOutPause(d); }
  MMRESULT waveOutUnprepareHeader(HWAVEOUT d, WAVEHDR* h, UINT s) override {
    return inner_.waveOutUnprepareHeader(d, h, s);
  }
  MMRESULT waveOutClose(HWAVEOUT d) override { return inner_.waveOutClose(d); }

 protected:
  WaveAudio& inner_;
};

}  // namespace anc
