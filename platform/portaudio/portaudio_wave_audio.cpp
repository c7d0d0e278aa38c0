/*
 * Runs the station's wave-audio calls on PortAudio streams, one for capture and one for playback,
 * both on the default devices. The open call starts the library and opens a stream, prepared
 * headers are then queued by the station's calls, and PortAudio's callbacks fill or play them and
 * report back through dwFlags. Capture headers travel through in_'s queue and are filled in place;
 * playback samples are copied into playback_, so out_'s own queue stays empty. The started flag
 * decides who may touch a queue's consuming end: the callback while the stream runs, the caller
 * once it is stopped.
 */
#include "platform/portaudio/portaudio_wave_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/constants.h"

namespace anc {

// Works on the descriptor itself, so it also silences output written by C libraries, and it does
// so for the whole process while the object lives.
QuietStderr::QuietStderr() {
  saved_ = dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  // Without /dev/null, standard error simply stays as it was.
  if (null >= 0) {
    dup2(null, STDERR_FILENO);
    ::close(null);
  }
}

QuietStderr::~QuietStderr() {
  // Restoring needs the saved duplicate; closing it afterwards keeps repeated use from running out
  // of descriptors.
  if (saved_ >= 0) {
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
}

namespace {

bool supportedFormat(const WAVEFORMATEX* f, int channels) { return isPcm16(f, kSampleRate, channels); }

int discardCallback(const void*, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                    PaStreamCallbackFlags, void* channels) {
  // Two bytes a sample: 256 stereo frames clear 256 * 2 * 2 = 1024 bytes. The output is null on a
  // capture stream.
  if (output != nullptr) std::memset(output, 0, frames * 2 * static_cast<unsigned long>(*static_cast<int*>(channels)));
  return paContinue;
}

// Opens a stream on the default device of one direction; paNoError or why not.
PaError openDefault(PaStream** stream, bool capture, int channels, PaStreamCallback* callback, void* user) {
  const PaDeviceIndex device = capture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  // No default device becomes paInvalidDevice, which open() turns into MMSYSERR_BADDEVICEID.
  if (device == paNoDevice) return paInvalidDevice;
  const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
  PaStreamParameters p{};
  p.device = device;
  p.channelCount = channels;
  p.sampleFormat = paInt16;
  // The high latency: with a second of ring behind it the station gains
  // nothing from a short one, and a short one breaks up on a busy machine,
  // where every overflow or underflow moves the loop's delay.
  p.suggestedLatency = info == nullptr ? 0.1 : (capture ? info->defaultHighInputLatency : info->defaultHighOutputLatency);
  // The null side makes the stream one-directional. The block size is left to PortAudio, so a
  // callback may get any number of frames and must not expect them to match the station's buffers.
  return Pa_OpenStream(stream, capture ? &p : nullptr, capture ? nullptr : &p, kSampleRate,
                       paFramesPerBufferUnspecified, paClipOff, callback, user);
}

}  // namespace

PortAudioWaveAudio::~PortAudioWaveAudio() {
  close(in_);
  close(out_);
}

const char* PortAudioWaveAudio::tryDefault(bool capture, const WAVEFORMATEX& format) {
  // The callback reads this local through a pointer, so the stream must be closed before the
  // function returns.
  int channels = format.nChannels;
  if (!supportedFormat(&format, capture ? 1 : 2)) return "the station's format is not 16-bit PCM at 8000 Hz";
  QuietStderr quiet;
  PaError e = Pa_Initialize();
  if (e != paNoError) return Pa_GetErrorText(e);
  PaStream* stream = nullptr;
  if ((capture ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice()) == paNoDevice) {
    Pa_Terminate();
    return capture ? "there is no default capture device (no sound card found, and no sound server such as "
                     "PulseAudio or PipeWire answering)"
                   : "there is no default playback device (no sound card found, and no sound server such as "
                     "PulseAudio or PipeWire answering)";
  }
  e = openDefault(&stream, capture, channels, discardCallback, &channels);
  if (e == paNoError) {
    // Starting as well as opening also catches a device that opens but cannot run. The stream is
    // closed whether or not the start succeeded.
    e = Pa_StartStream(stream);
    Pa_CloseStream(stream);
  }
  Pa_Terminate();
  return e == paNoError ? nullptr : Pa_GetErrorText(e);
}

std::string PortAudioWaveAudio::defaultDeviceNames() {
  QuietStderr quiet;
  if (Pa_Initialize() != paNoError) return "no audio library";
  // Builds a std::string of its own because the device information belongs to the library and is
  // gone after Pa_Terminate.
  auto name = [](PaDeviceIndex d) {
    if (d == paNoDevice) return std::string("none");
    const PaDeviceInfo* info = Pa_GetDeviceInfo(d);
    return std::string(info->name) + " (" + Pa_GetHostApiInfo(info->hostApi)->name + ")";
  };
  std::string text = "capture " + name(Pa_GetDefaultInputDevice());
  text += ", playback " + name(Pa_GetDefaultOutputDevice());
  Pa_Terminate();
  return text;
}

MMRESULT PortAudioWaveAudio::open(Direction& d, bool capture, const WAVEFORMATEX* format) {
  const int channels = capture ? 1 : 2;
  if (d.open) return MMSYSERR_ERROR;
  if (!supportedFormat(format, channels)) return WAVERR_BADFORMAT;
  QuietStderr quiet;
  if (Pa_Initialize() != paNoError) return MMSYSERR_NODRIVER;
  // Each open direction holds one Pa_Initialize of its own, so closing one leaves the library
  // running for the other.
  ++initialised_;
  const PaError e = openDefault(&d.stream, capture, channels, capture ? captureCallback : playbackCallback, this);
  // Undoes the initialisation at once: d.open is still false, so close() would return early and
  // never balance it.
  if (e != paNoError) {
    d.stream = nullptr;
    Pa_Terminate();
    --initialised_;
    return e == paInvalidDevice ? MMSYSERR_BADDEVICEID : MMSYSERR_ERROR;
  }
  d.channels = channels;
  d.open = true;
  d.started = false;
  // A pause sets this flag and only a new open clears it.
  d.silenced.store(false);
  return MMSYSERR_NOERROR;
}

void PortAudioWaveAudio::close(Direction& d) {
  // Makes closing twice harmless, and lets the destructor close both directions whatever their
  // state.
  if (!d.open) return;
  {
    QuietStderr quiet;
    // Must come before the queues are cleared, since clearing them moves the consumer's end, which
    // belongs to the callback while the stream runs.
    Pa_CloseStream(d.stream);  // aborts a running stream: the callback is done after this
    Pa_Terminate();
  }
  --initialised_;
  d.stream = nullptr;
  d.queue.clear();
  if (&d == &out_) playback_.clear();
  d.current = nullptr;
  d.open = false;
  d.started = false;
}

// ---- Callbacks: the device side ---------------------------------------------

int PortAudioWaveAudio::captureCallback(const void* input, void*, unsigned long frames,
                                        const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags status, void* self) {
  Direction& d = static_cast<PortAudioWaveAudio*>(self)->in_;
  if ((status & paInputOverflow) != 0) d.xruns.fetch_add(1, std::memory_order_relaxed);
  const auto* samples = static_cast<const std::int16_t*>(input);
  unsigned long done = 0;
  while (done < frames) {
    // A header stays current across callbacks until it is full, so one buffer may take several
    // periods and one period may span several buffers.
    if (d.current == nullptr) {
      d.current = d.queue.pop();  // acquire: the header's fields are visible
      d.position = 0;
    }
    if (d.current == nullptr) {
      // Only the remainder is lost: if 100 frames arrive, 60 fit the current buffer and no other
      // is queued, 40 are counted here.
      d.lostFrames.fetch_add(static_cast<std::int64_t>(frames - done), std::memory_order_relaxed);
      break;
    }
    WAVEHDR& h = *d.current;
    // Capture is mono with 16-bit samples, so a buffer of 400 bytes holds 200 frames.
    const std::uint32_t capacity = h.dwBufferLength / 2;
    const std::uint32_t n = std::min<std::uint32_t>(capacity - d.position, static_cast<std::uint32_t>(frames - done));
    auto* target = reinterpret_cast<std::int16_t*>(h.lpData) + d.position;
    // Missing input is stored as silence, so the buffer still fills in step with the device.
    if (samples != nullptr) {
      std::memcpy(target, samples + done, n * sizeof(std::int16_t));
    } else {
      std::memset(target, 0, n * sizeof(std::int16_t));
    }
    d.position += n;
    done += n;
    if (d.position == capacity) {
      h.dwBytesRecorded = h.dwBufferLength;
      // Release: the samples and dwBytesRecorded written above happen before
      // any read that sees the flag equal to done (the station's acquire load).
      h.dwFlags.store(WHDR_PREPARED | WHDR_DONE, std::memory_order_release);
      // From the store above on, the station may reuse the header, so the callback lets go of it
      // here.
      d.current = nullptr;
    }
  }
  return paContinue;
}

int PortAudioWaveAudio::playbackCallback(const void*, void* output, unsigned long frames,
                                         const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags status, void* self) {
  auto& me = *static_cast<PortAudioWaveAudio*>(self);
  if ((status & paOutputUnderflow) != 0) me.out_.xruns.fetch_add(1, std::memory_order_relaxed);
  auto* out = static_cast<std::int16_t*>(output);
  // Leaves before reading the queue, so nothing queued is consumed and no header is marked done
  // while silenced.
  if (me.out_.silenced.load(std::memory_order_acquire)) {
    std::memset(out, 0, frames * 2 * sizeof(std::int16_t));
    return paContinue;
  }
  const std::size_t played = me.playback_.read(out, frames);
  // A short read means the queue ran dry: with 100 frames asked for and 60 read, frames 60 to 99
  // are zeroed and 40 are counted.
  if (played < frames) {
    std::memset(out + played * 2, 0, (frames - played) * 2 * sizeof(std::int16_t));
    me.out_.underrunFrames.fetch_add(static_cast<std::int64_t>(frames - played), std::memory_order_relaxed);
  }
  return paContinue;
}

// ---- Wave in ------------------------------------------------------------------

MMRESULT PortAudioWaveAudio::waveInOpen(HWAVEIN* device, UINT, const WAVEFORMATEX* format, DWORD_PTR, DWORD_PTR,
                                        DWORD) {
  // The handle given out is the address of in_. valid() compares against it and also requires the
  // direction to be open, so a handle kept after close is refused.
  const MMRESULT r = open(in_, true, format);
  *device = r == MMSYSERR_NOERROR ? reinterpret_cast<HWAVEIN>(&in_) : nullptr;
  return r;
}

MMRESULT PortAudioWaveAudio::waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT) {
  if (!valid(device) || header == nullptr) return MMSYSERR_INVALHANDLE;
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveAudio::waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT) {
  if (!valid(device) || header == nullptr) return MMSYSERR_INVALHANDLE;
  const DWORD flags = header->dwFlags.load(std::memory_order_acquire);
  if ((flags & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  // Refusing a queued header keeps it from being in the queue twice. The length check guarantees
  // room for at least one sample.
  if ((flags & WHDR_INQUEUE) != 0 || header->dwBufferLength < 2) return MMSYSERR_INVALPARAM;
  header->dwBytesRecorded = 0;
  // The flags are set before the push because the callback may fill the buffer and mark it done
  // right after it; a later store would wipe out that DONE.
  header->dwFlags.store((flags | WHDR_INQUEUE) & ~WHDR_DONE, std::memory_order_relaxed);
  // The push's release publishes the header's fields to the callback.
  if (!in_.queue.push(header)) {
    // The header stays prepared, so the station can offer it again.
    header->dwFlags.fetch_and(~WHDR_INQUEUE);
    return MMSYSERR_NOMEM;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveAudio::waveInStart(HWAVEIN device) {
  if (!valid(device)) return MMSYSERR_INVALHANDLE;
  if (in_.started) return MMSYSERR_NOERROR;
  QuietStderr quiet;
  if (Pa_StartStream(in_.stream) != paNoError) return MMSYSERR_ERROR;
  in_.started = true;
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveAudio::waveInStop(HWAVEIN device) {
  if (!valid(device)) return MMSYSERR_INVALHANDLE;
  if (in_.started) {
    QuietStderr quiet;
    // A partly filled buffer is not marked done. It stays current with its position, and a later
    // start goes on filling it.
    Pa_AbortStream(in_.stream);
    in_.started = false;
  }
  return MMSYSERR_NOERROR;
}

namespace {
// With the stream stopped the caller owns both ends of the queue: drop one header from it.
template <typename Queue>
void dropFromQueue(Queue& queue, const WAVEHDR* header) {
  // Sized to match kQueueDepth, 64. Headers are pushed back in the order they were popped, so the
  // remaining buffers keep their turn.
  WAVEHDR* kept[64];
  int n = 0;
  for (WAVEHDR* h = queue.pop(); h != nullptr && n < 64; h = queue.pop()) {
    if (h != header) kept[n++] = h;
  }
  for (int i = 0; i < n; ++i) queue.push(kept[i]);
}
}  // namespace

MMRESULT PortAudioWaveAudio::unprepare(Direction& d, WAVEHDR* header) {
  // On a running stream only a header no longer queued gets past this, and the queue is then left
  // alone because the callback owns its consuming end.
  if (d.started && (header->dwFlags.load(std::memory_order_acquire) & WHDR_INQUEUE) != 0) {
    return WAVERR_STILLPLAYING;
  }
  if (!d.started) {
    dropFromQueue(d.queue, header);
    // The header being filled has already left the queue, so it has to be dropped separately or a
    // restart would write into it.
    if (d.current == header) d.current = nullptr;
  }
  header->dwFlags.fetch_and(~(WHDR_PREPARED | WHDR_INQUEUE));
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveAudio::waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT) {
  if (!valid(device) || header == nullptr) return MMSYSERR_INVALHANDLE;
  return unprepare(in_, header);
}

MMRESULT PortAudioWaveAudio::waveInClose(HWAVEIN device) {
  if (!valid(device)) return MMSYSERR_INVALHANDLE;
  close(in_);
  return MMSYSERR_NOERROR;
}

// ---- Wave out -----------------------------------------------------------------

MMRESULT PortAudioWaveAudio::waveOutOpen(HWAVEOUT* device, UINT, const WAVEFORMATEX* format, DWORD_PTR, DWORD_PTR,
                                         DWORD) {
  const MMRESULT r = open(out_, false, format);
  *device = r == MMSYSERR_NOERROR ? reinterpret_cast<HWAVEOUT>(&out_) : nullptr;
  return r;
}

MMRESULT PortAudioWaveAudio::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT) {
  if (!valid(device) || header == nullptr) return MMSYSERR_INVALHANDLE;
  // Registered before the flag is set, so a full table leaves the header unprepared and
  // waveOutWrite refuses it.
  if (!playback_.registerHeader(header)) return MMSYSERR_NOMEM;
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveAudio::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT) {
  if (!valid(device) || header == nullptr) return MMSYSERR_INVALHANDLE;
  if ((header->dwFlags.load(std::memory_order_acquire) & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  // The queue takes its own copy: a header still queued (playback a ring
  // behind) is queued again behind its earlier copy.
  const MMRESULT r = playback_.write(header);
  if (r != MMSYSERR_NOERROR) return r;
  // After a pause, writes are still queued but do not restart the stream.
  if (!out_.started && !out_.silenced.load()) {
    // Playing starts with the first buffer written.
    QuietStderr quiet;
    if (Pa_StartStream(out_.stream) != paNoError) return MMSYSERR_ERROR;
    out_.started = true;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveAudio::waveOutPause(HWAVEOUT device) {
  if (!valid(device)) return MMSYSERR_INVALHANDLE;
  // Silence from the callback's next period on, then stop the stream
  // without playing out what is queued.
  out_.silenced.store(true, std::memory_order_release);
  if (out_.started) {
    QuietStderr quiet;
    Pa_AbortStream(out_.stream);
    out_.started = false;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT PortAudioWaveAudio::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT) {
  if (!valid(device) || header == nullptr) return MMSYSERR_INVALHANDLE;
  const MMRESULT r = unprepare(out_, header);
  // Copies still queued may play on, but their tickets no longer match, so the header's flags are
  // not touched.
  if (r == MMSYSERR_NOERROR) playback_.forget(header);
  return r;
}

MMRESULT PortAudioWaveAudio::waveOutClose(HWAVEOUT device) {
  if (!valid(device)) return MMSYSERR_INVALHANDLE;
  // Unprepare headers before this call; afterwards the handle is invalid and unpreparing is
  // refused.
  close(out_);
  return MMSYSERR_NOERROR;
}

}  // namespace anc
