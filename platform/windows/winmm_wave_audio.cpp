#include "platform/windows/winmm_wave_audio.h"

#include "platform/playback_queue.h"

// The system's headers come after the station's: their macros (WHDR_DONE,
// MMSYSERR_NOERROR, WAVE_MAPPER, ...) have the same values as the station's
// constants, and the station's own types are reached through anc::.
#include <windows.h>
#include <mmsystem.h>
#include <mmddk.h>  // DRVM_MAPPER_PREFERRED_GET

#include <array>
#include <atomic>
#include <cstring>
#include <thread>

namespace anc {

namespace {
constexpr std::size_t kSlots = 64;          // headers of each direction known at once
constexpr std::size_t kMaxFrames = 1024;    // stereo frames a playback buffer may hold

::WAVEFORMATEX systemFormat(const anc::WAVEFORMATEX& f) {
  ::WAVEFORMATEX s{};
  s.wFormatTag = f.wFormatTag;
  s.nChannels = f.nChannels;
  s.nSamplesPerSec = f.nSamplesPerSec;
  s.nAvgBytesPerSec = f.nAvgBytesPerSec;
  s.nBlockAlign = f.nBlockAlign;
  s.wBitsPerSample = f.wBitsPerSample;
  s.cbSize = 0;
  return s;
}
}  // namespace

struct WinmmWaveAudio::Impl {
  // Capture: one system header per station header, over the station's memory.
  // `station` is read by the system's audio thread: atomic, and cleared
  // only through detach(), which waits out a completion that already read it.
  struct InSlot {
    std::atomic<anc::WAVEHDR*> station{nullptr};
    ::WAVEHDR sys{};
  };
  ::HWAVEIN in = nullptr;
  bool inOpen = false;
  bool capturing = false;
  std::array<InSlot, kSlots> inSlots{};
  std::atomic<int> inCompleting{0};     // WIM_DATA callbacks running now
  std::atomic<bool> inClosed{false};    // WIM_CLOSE came: no callback follows
  std::atomic<bool> outClosed{false};   // WOM_CLOSE came: no callback follows
  // A device the system would not close may still call back with this
  // object: then it is never freed.
  bool mustOutliveTheDriver = false;

  // Playback: the station's headers (for their flags) and the back-end's own
  // buffers, each written once per copy.
  struct OutSlot {
    ::WAVEHDR sys{};
    std::array<std::int16_t, 2 * kMaxFrames> data{};
    std::atomic<bool> busy{false};  // in the system's hands
    bool prepared = false;          // station thread only
    std::size_t entry = 0;
    std::uint64_t ticket = 0;
  };
  ::HWAVEOUT out = nullptr;
  bool outOpen = false;
  PlaybackHeaders headers;
  std::unique_ptr<std::array<OutSlot, kSlots>> outSlots = std::make_unique<std::array<OutSlot, kSlots>>();
  std::size_t nextOut = 0;
  std::atomic<std::int64_t> dropped{0};

  InSlot* findIn(const anc::WAVEHDR* h) {
    for (InSlot& s : inSlots) {
      if (s.station.load(std::memory_order_relaxed) == h) return &s;
    }
    return nullptr;
  }

  // After this no completion touches the station's header: one that loaded
  // the pointer before the store has finished (the two sequentially
  // consistent pairs: its count before its load, this store before this load).
  void detach(InSlot& slot) {
    slot.station.store(nullptr, std::memory_order_seq_cst);
    while (inCompleting.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
  }

  // Waits (a second at most) for the driver's last message; false if it
  // never came.
  static bool awaitClosed(const std::atomic<bool>& closed) {
    for (int i = 0; i < 1000 && !closed.load(std::memory_order_acquire); ++i) ::Sleep(1);
    return closed.load(std::memory_order_acquire);
  }

  // ---- The system's audio thread ------------------------------------------
  static void CALLBACK onWaveIn(::HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<Impl*>(instance);
    if (message == WIM_CLOSE) {
      self->inClosed.store(true, std::memory_order_release);  // the last touch of self
      return;
    }
    if (message != WIM_DATA) return;
    self->inCompleting.fetch_add(1, std::memory_order_seq_cst);
    auto* sys = reinterpret_cast<::WAVEHDR*>(param1);
    InSlot& slot = self->inSlots[static_cast<std::size_t>(sys->dwUser)];
    if (anc::WAVEHDR* station = slot.station.load(std::memory_order_seq_cst); station != nullptr) {
      station->dwBytesRecorded = sys->dwBytesRecorded;
      // Release: the samples and dwBytesRecorded are in place before the
      // station's acquire load sees the buffer done.
      station->dwFlags.store(WHDR_PREPARED | WHDR_DONE, std::memory_order_release);
    }
    self->inCompleting.fetch_sub(1, std::memory_order_release);
  }

  static void CALLBACK onWaveOut(::HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR) {
    auto* self = reinterpret_cast<Impl*>(instance);
    if (message == WOM_CLOSE) {
      self->outClosed.store(true, std::memory_order_release);  // the last touch of self
      return;
    }
    if (message != WOM_DONE) return;
    auto* sys = reinterpret_cast<::WAVEHDR*>(param1);
    OutSlot& slot = (*self->outSlots)[static_cast<std::size_t>(sys->dwUser)];
    self->headers.played(slot.entry, slot.ticket);
    slot.busy.store(false, std::memory_order_release);
  }
};

WinmmWaveAudio::WinmmWaveAudio() : impl_(std::make_unique<Impl>()) {}

WinmmWaveAudio::~WinmmWaveAudio() {
  if (impl_->inOpen) waveInClose(reinterpret_cast<anc::HWAVEIN>(impl_.get()));
  if (impl_->outOpen) waveOutClose(reinterpret_cast<anc::HWAVEOUT>(impl_.get()));
  // The driver may still call back with it: freeing it would hand the
  // driver freed memory. A few kilobytes kept for good are the safe end.
  if (impl_->mustOutliveTheDriver) static_cast<void>(impl_.release());
}

bool WinmmWaveAudio::closedCleanly() const { return !impl_->mustOutliveTheDriver; }

std::int64_t WinmmWaveAudio::droppedPlaybackBuffers() const { return impl_->dropped.load(std::memory_order_relaxed); }

#define ANC_CHECK_IN(device) \
  if ((device) != reinterpret_cast<anc::HWAVEIN>(impl_.get()) || !impl_->inOpen) return MMSYSERR_INVALHANDLE
#define ANC_CHECK_OUT(device) \
  if ((device) != reinterpret_cast<anc::HWAVEOUT>(impl_.get()) || !impl_->outOpen) return MMSYSERR_INVALHANDLE

// ---- Wave in ------------------------------------------------------------------

anc::MMRESULT WinmmWaveAudio::waveInOpen(anc::HWAVEIN* device, anc::UINT, const anc::WAVEFORMATEX* format,
                                         anc::DWORD_PTR, anc::DWORD_PTR, anc::DWORD) {
  *device = nullptr;
  if (impl_->inOpen) return MMSYSERR_ALLOCATED;
  if (!isPcm16(format, format == nullptr ? 0 : format->nSamplesPerSec, 1)) return WAVERR_BADFORMAT;
  const ::WAVEFORMATEX f = systemFormat(*format);
  const ::MMRESULT r = ::waveInOpen(&impl_->in, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&Impl::onWaveIn),
                                    reinterpret_cast<DWORD_PTR>(impl_.get()), CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) return r;
  impl_->inOpen = true;
  impl_->inClosed.store(false, std::memory_order_relaxed);
  *device = reinterpret_cast<anc::HWAVEIN>(impl_.get());
  return MMSYSERR_NOERROR;
}

anc::MMRESULT WinmmWaveAudio::waveInPrepareHeader(anc::HWAVEIN device, anc::WAVEHDR* header, anc::UINT) {
  ANC_CHECK_IN(device);
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  Impl::InSlot* slot = impl_->findIn(header);
  if (slot == nullptr) slot = impl_->findIn(nullptr);
  if (slot == nullptr) return MMSYSERR_NOMEM;
  if (slot->station.load(std::memory_order_relaxed) == nullptr || (slot->sys.dwFlags & WHDR_PREPARED) == 0) {
    slot->station.store(header, std::memory_order_seq_cst);
    slot->sys = ::WAVEHDR{};
    slot->sys.lpData = header->lpData;
    slot->sys.dwBufferLength = header->dwBufferLength;
    slot->sys.dwUser = static_cast<DWORD_PTR>(slot - impl_->inSlots.data());
    const ::MMRESULT r = ::waveInPrepareHeader(impl_->in, &slot->sys, sizeof slot->sys);
    if (r != MMSYSERR_NOERROR) {
      impl_->detach(*slot);
      return r;
    }
  }
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

anc::MMRESULT WinmmWaveAudio::waveInAddBuffer(anc::HWAVEIN device, anc::WAVEHDR* header, anc::UINT) {
  ANC_CHECK_IN(device);
  Impl::InSlot* slot = header == nullptr ? nullptr : impl_->findIn(header);
  if (slot == nullptr || (header->dwFlags.load() & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  header->dwBytesRecorded = 0;
  header->dwFlags.store(WHDR_PREPARED | WHDR_INQUEUE, std::memory_order_release);
  const ::MMRESULT r = ::waveInAddBuffer(impl_->in, &slot->sys, sizeof slot->sys);
  if (r != MMSYSERR_NOERROR) header->dwFlags.store(WHDR_PREPARED, std::memory_order_release);
  return r;
}

anc::MMRESULT WinmmWaveAudio::waveInStart(anc::HWAVEIN device) {
  ANC_CHECK_IN(device);
  const ::MMRESULT r = ::waveInStart(impl_->in);
  if (r == MMSYSERR_NOERROR) impl_->capturing = true;
  return r;
}

anc::MMRESULT WinmmWaveAudio::waveInStop(anc::HWAVEIN device) {
  ANC_CHECK_IN(device);
  impl_->capturing = false;
  return ::waveInStop(impl_->in);
}

anc::MMRESULT WinmmWaveAudio::waveInUnprepareHeader(anc::HWAVEIN device, anc::WAVEHDR* header, anc::UINT) {
  ANC_CHECK_IN(device);
  Impl::InSlot* slot = header == nullptr ? nullptr : impl_->findIn(header);
  if (slot == nullptr) return MMSYSERR_INVALPARAM;
  if ((slot->sys.dwFlags & WHDR_INQUEUE) != 0) {
    if (impl_->capturing) return WAVERR_STILLPLAYING;
    ::waveInReset(impl_->in);  // stopped: the queue comes back, each buffer marked done
  }
  const ::MMRESULT r = ::waveInUnprepareHeader(impl_->in, &slot->sys, sizeof slot->sys);
  if (r != MMSYSERR_NOERROR) return r;
  impl_->detach(*slot);
  header->dwFlags.fetch_and(~(WHDR_PREPARED | WHDR_INQUEUE));
  return MMSYSERR_NOERROR;
}

anc::MMRESULT WinmmWaveAudio::waveInClose(anc::HWAVEIN device) {
  ANC_CHECK_IN(device);
  // The queue comes back (each buffer done), then every header is released
  // and the device closed; a driver still busy with a buffer is asked again.
  ::MMRESULT closed = MMSYSERR_ERROR;
  for (int attempt = 0; attempt < 50 && closed != MMSYSERR_NOERROR; ++attempt) {
    if (attempt > 0) ::Sleep(2);
    ::waveInReset(impl_->in);
    for (Impl::InSlot& slot : impl_->inSlots) {
      if (slot.station.load(std::memory_order_relaxed) == nullptr) continue;
      if (::waveInUnprepareHeader(impl_->in, &slot.sys, sizeof slot.sys) == MMSYSERR_NOERROR) impl_->detach(slot);
    }
    closed = ::waveInClose(impl_->in);
  }
  // Only the driver's WIM_CLOSE says that no callback is still on its way.
  if (closed != MMSYSERR_NOERROR || !Impl::awaitClosed(impl_->inClosed)) impl_->mustOutliveTheDriver = true;
  for (Impl::InSlot& slot : impl_->inSlots) impl_->detach(slot);
  impl_->in = nullptr;
  impl_->inOpen = false;
  impl_->capturing = false;
  return closed;
}

// ---- Wave out -----------------------------------------------------------------

anc::MMRESULT WinmmWaveAudio::waveOutOpen(anc::HWAVEOUT* device, anc::UINT, const anc::WAVEFORMATEX* format,
                                          anc::DWORD_PTR, anc::DWORD_PTR, anc::DWORD) {
  *device = nullptr;
  if (impl_->outOpen) return MMSYSERR_ALLOCATED;
  if (!isPcm16(format, format == nullptr ? 0 : format->nSamplesPerSec, 2)) return WAVERR_BADFORMAT;
  const ::WAVEFORMATEX f = systemFormat(*format);
  const ::MMRESULT r = ::waveOutOpen(&impl_->out, WAVE_MAPPER, &f, reinterpret_cast<DWORD_PTR>(&Impl::onWaveOut),
                                     reinterpret_cast<DWORD_PTR>(impl_.get()), CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) return r;
  impl_->outOpen = true;
  impl_->outClosed.store(false, std::memory_order_relaxed);
  *device = reinterpret_cast<anc::HWAVEOUT>(impl_.get());
  return MMSYSERR_NOERROR;
}

anc::MMRESULT WinmmWaveAudio::waveOutPrepareHeader(anc::HWAVEOUT device, anc::WAVEHDR* header, anc::UINT) {
  ANC_CHECK_OUT(device);
  if (header == nullptr) return MMSYSERR_INVALPARAM;
  if (!impl_->headers.add(header)) return MMSYSERR_NOMEM;
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

anc::MMRESULT WinmmWaveAudio::waveOutWrite(anc::HWAVEOUT device, anc::WAVEHDR* header, anc::UINT) {
  ANC_CHECK_OUT(device);
  const int entry = header == nullptr ? -1 : impl_->headers.find(header);
  if (entry < 0 || (header->dwFlags.load() & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  const std::size_t frames = header->dwBufferLength / 4;
  if (frames == 0 || frames > kMaxFrames) return MMSYSERR_INVALPARAM;
  // The next of the back-end's buffers, in order; all in the system's hands: refused.
  Impl::OutSlot& slot = (*impl_->outSlots)[impl_->nextOut];
  if (slot.busy.load(std::memory_order_acquire)) {
    impl_->dropped.fetch_add(1, std::memory_order_relaxed);
    return MMSYSERR_NOMEM;
  }
  // Its last copy has played; a driver that will not let go of it yet gets
  // no new one in it.
  if (slot.prepared && ::waveOutUnprepareHeader(impl_->out, &slot.sys, sizeof slot.sys) != MMSYSERR_NOERROR) {
    impl_->dropped.fetch_add(1, std::memory_order_relaxed);
    return MMSYSERR_NOMEM;
  }
  slot.prepared = false;
  impl_->nextOut = (impl_->nextOut + 1) % kSlots;
  std::memcpy(slot.data.data(), header->lpData, frames * 4);
  slot.sys = ::WAVEHDR{};
  slot.sys.lpData = reinterpret_cast<LPSTR>(slot.data.data());
  slot.sys.dwBufferLength = static_cast<DWORD>(frames * 4);
  slot.sys.dwUser = static_cast<DWORD_PTR>(&slot - impl_->outSlots->data());
  slot.prepared = ::waveOutPrepareHeader(impl_->out, &slot.sys, sizeof slot.sys) == MMSYSERR_NOERROR;
  if (!slot.prepared) return MMSYSERR_NOMEM;
  slot.entry = static_cast<std::size_t>(entry);
  slot.ticket = impl_->headers.queued(slot.entry, header);
  slot.busy.store(true, std::memory_order_release);
  const ::MMRESULT r = ::waveOutWrite(impl_->out, &slot.sys, sizeof slot.sys);
  if (r != MMSYSERR_NOERROR) {
    slot.busy.store(false, std::memory_order_release);
    header->dwFlags.store(WHDR_PREPARED, std::memory_order_release);
  }
  return r;
}

anc::MMRESULT WinmmWaveAudio::waveOutPause(anc::HWAVEOUT device) {
  ANC_CHECK_OUT(device);
  return ::waveOutPause(impl_->out);
}

anc::MMRESULT WinmmWaveAudio::waveOutUnprepareHeader(anc::HWAVEOUT device, anc::WAVEHDR* header, anc::UINT) {
  ANC_CHECK_OUT(device);
  if (header == nullptr || impl_->headers.find(header) < 0) return MMSYSERR_INVALPARAM;
  // Its copies are the back-end's: after this no completion touches the header.
  impl_->headers.forget(header);
  header->dwFlags.fetch_and(~(WHDR_PREPARED | WHDR_INQUEUE));
  return MMSYSERR_NOERROR;
}

anc::MMRESULT WinmmWaveAudio::waveOutClose(anc::HWAVEOUT device) {
  ANC_CHECK_OUT(device);
  ::MMRESULT closed = MMSYSERR_ERROR;
  for (int attempt = 0; attempt < 50 && closed != MMSYSERR_NOERROR; ++attempt) {
    if (attempt > 0) ::Sleep(2);
    ::waveOutReset(impl_->out);  // every buffer comes back done
    for (Impl::OutSlot& slot : *impl_->outSlots) {
      if (slot.prepared && ::waveOutUnprepareHeader(impl_->out, &slot.sys, sizeof slot.sys) == MMSYSERR_NOERROR) {
        slot.prepared = false;
      }
    }
    closed = ::waveOutClose(impl_->out);
  }
  // The copies the driver reads are this object's: it must outlive every callback.
  if (closed != MMSYSERR_NOERROR || !Impl::awaitClosed(impl_->outClosed)) impl_->mustOutliveTheDriver = true;
  for (Impl::OutSlot& slot : *impl_->outSlots) {
    slot.prepared = false;
    slot.busy.store(false, std::memory_order_relaxed);
  }
  impl_->out = nullptr;
  impl_->outOpen = false;
  return closed;
}

#undef ANC_CHECK_IN
#undef ANC_CHECK_OUT

std::string WinmmWaveAudio::tryDefault(bool capture, const anc::WAVEFORMATEX& format) {
  const ::WAVEFORMATEX f = systemFormat(format);
  ::MMRESULT r = MMSYSERR_NOERROR;
  if (capture) {
    ::HWAVEIN in = nullptr;
    r = ::waveInOpen(&in, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL);
    if (r == MMSYSERR_NOERROR) ::waveInClose(in);
  } else {
    ::HWAVEOUT out = nullptr;
    r = ::waveOutOpen(&out, WAVE_MAPPER, &f, 0, 0, CALLBACK_NULL);
    if (r == MMSYSERR_NOERROR) ::waveOutClose(out);
  }
  if (r == MMSYSERR_NOERROR) return {};
  char text[MAXERRORLENGTH] = {};
  if (capture) {
    ::waveInGetErrorTextA(r, text, sizeof text);
  } else {
    ::waveOutGetErrorTextA(r, text, sizeof text);
  }
  return std::string(text) + " (error " + std::to_string(r) + ")";
}

long WinmmWaveAudio::preferredDevice(bool capture) {
  // The mapper answers only once the devices are listed (so under Wine).
  if ((capture ? ::waveInGetNumDevs() : ::waveOutGetNumDevs()) == 0) return -1;
  ::DWORD id = 0, flags = 0;
  const ::MMRESULT r =
      capture ? ::waveInMessage(reinterpret_cast<::HWAVEIN>(WAVE_MAPPER), DRVM_MAPPER_PREFERRED_GET,
                                reinterpret_cast<::DWORD_PTR>(&id), reinterpret_cast<::DWORD_PTR>(&flags))
              : ::waveOutMessage(reinterpret_cast<::HWAVEOUT>(WAVE_MAPPER), DRVM_MAPPER_PREFERRED_GET,
                                 reinterpret_cast<::DWORD_PTR>(&id), reinterpret_cast<::DWORD_PTR>(&flags));
  return r == MMSYSERR_NOERROR ? static_cast<long>(id) : -1;
}

std::string WinmmWaveAudio::deviceName(bool capture, unsigned id) {
  wchar_t wide[MAXPNAMELEN] = {};
  if (capture) {
    ::WAVEINCAPSW caps{};
    if (::waveInGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    std::memcpy(wide, caps.szPname, sizeof wide);
  } else {
    ::WAVEOUTCAPSW caps{};
    if (::waveOutGetDevCapsW(id, &caps, sizeof caps) != MMSYSERR_NOERROR) return {};
    std::memcpy(wide, caps.szPname, sizeof wide);
  }
  wide[MAXPNAMELEN - 1] = 0;
  char text[4 * MAXPNAMELEN] = {};
  ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, text, sizeof text - 1, nullptr, nullptr);
  return text;
}

std::string WinmmWaveAudio::defaultDeviceNames() {
  auto name = [](bool capture) {
    const long id = preferredDevice(capture);
    const std::string n = id < 0 ? std::string() : deviceName(capture, static_cast<unsigned>(id));
    return (n.empty() ? std::string("the wave mapper's default") : n) + " (winmm)";
  };
  return "capture " + name(true) + ", playback " + name(false);
}

}  // namespace anc
