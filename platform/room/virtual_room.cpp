#include "platform/room/virtual_room.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace anc::room {

namespace {
constexpr std::int64_t kOneFramePpb = 1000000000;
constexpr int kEnter = 13;

bool sameFormat(const WAVEFORMATEX* f, int channels) { return isPcm16(f, kSampleRate, channels); }
}  // namespace

bool VirtualRoom::HeaderQueue::push(WAVEHDR* h) {
  if (size_ == kCapacity) return false;
  items_[(head_ + size_) % kCapacity] = h;
  ++size_;
  return true;
}

WAVEHDR* VirtualRoom::HeaderQueue::pop() {
  if (size_ == 0) return nullptr;
  WAVEHDR* h = items_[head_];
  head_ = (head_ + 1) % kCapacity;
  --size_;
  return h;
}

void VirtualRoom::HeaderQueue::remove(const WAVEHDR* h) {
  int kept = 0;
  for (int i = 0; i < size_; ++i) {
    WAVEHDR* item = items_[(head_ + i) % kCapacity];
    if (item != h) items_[(head_ + kept++) % kCapacity] = item;
  }
  size_ = kept;
}

VirtualRoom::VirtualRoom(const RoomConfig& config, std::vector<KeyEvent> keys, std::int64_t endFrame)
    : config_(config),
      primaryPath_(config_.primary),
      secondaryPath_(config_.secondary),
      keys_(std::move(keys)),
      noise_(config_) {
  std::stable_sort(keys_.begin(), keys_.end(),
                   [](const KeyEvent& a, const KeyEvent& b) { return a.frame < b.frame; });
  // The operator's Enter at the end, after every key scheduled up to then.
  const auto at = std::upper_bound(keys_.begin(), keys_.end(), endFrame,
                                   [](std::int64_t f, const KeyEvent& k) { return f < k.frame; });
  keys_.insert(at, KeyEvent{endFrame, kEnter});

  if (config_.changeAt >= 0 && !config_.primaryAfter.taps.empty()) {
    primaryAfter_ = std::make_unique<PathConvolver>(config_.primaryAfter);
  }
  if (config_.changeAt >= 0 && !config_.secondaryAfter.taps.empty()) {
    secondaryAfter_ = std::make_unique<PathConvolver>(config_.secondaryAfter);
  }
  stepPpb_ = kOneFramePpb + std::llround(config_.driftPpm * 1000.0);
}

// ---- Wave in -------------------------------------------------------------

MMRESULT VirtualRoom::waveInOpen(HWAVEIN* device, UINT, const WAVEFORMATEX* format, DWORD_PTR, DWORD_PTR,
                                 DWORD) {
  if (config_.failCaptureOpen || !sameFormat(format, 1)) {
    *device = nullptr;
    return config_.failCaptureOpen ? MMSYSERR_NODRIVER : WAVERR_BADFORMAT;
  }
  in_.open = true;
  *device = reinterpret_cast<HWAVEIN>(&in_);
  return MMSYSERR_NOERROR;
}

#define ANC_CHECK_IN(device) \
  if ((device) != reinterpret_cast<HWAVEIN>(&in_) || !in_.open) return MMSYSERR_INVALHANDLE
#define ANC_CHECK_OUT(device) \
  if ((device) != reinterpret_cast<HWAVEOUT>(&out_) || !out_.open) return MMSYSERR_INVALHANDLE

MMRESULT VirtualRoom::waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT) {
  ANC_CHECK_IN(device);
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT) {
  ANC_CHECK_IN(device);
  if ((header->dwFlags.load() & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  completed_.remove(header);
  ++addsSincePoll_;
  if (!captureQueue_.push(header)) return MMSYSERR_NOMEM;
  header->dwFlags.store((header->dwFlags.load() | WHDR_INQUEUE) & ~WHDR_DONE);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveInStart(HWAVEIN device) {
  ANC_CHECK_IN(device);
  if (!capturing_) {
    capturing_ = true;
    // Playback began with the first write; capture lags by the priming time.
    captureStart_ = now_ + config_.headStartFrames;
  }
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveInStop(HWAVEIN device) {
  ANC_CHECK_IN(device);
  capturing_ = false;
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT) {
  ANC_CHECK_IN(device);
  // Safe in any state: the header leaves the device's hands for good.
  captureQueue_.remove(header);
  completed_.remove(header);
  if (filling_ == header) filling_ = nullptr;
  header->dwFlags.store(header->dwFlags.load() & ~(WHDR_PREPARED | WHDR_INQUEUE));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveInClose(HWAVEIN device) {
  ANC_CHECK_IN(device);
  captureQueue_.clear();
  completed_.clear();
  filling_ = nullptr;
  capturing_ = false;
  in_.open = false;
  return MMSYSERR_NOERROR;
}

// ---- Wave out ------------------------------------------------------------

MMRESULT VirtualRoom::waveOutOpen(HWAVEOUT* device, UINT, const WAVEFORMATEX* format, DWORD_PTR, DWORD_PTR,
                                  DWORD) {
  if (config_.failPlaybackOpen || !sameFormat(format, 2)) {
    *device = nullptr;
    return config_.failPlaybackOpen ? MMSYSERR_NODRIVER : WAVERR_BADFORMAT;
  }
  out_.open = true;
  *device = reinterpret_cast<HWAVEOUT>(&out_);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT) {
  ANC_CHECK_OUT(device);
  if (!playQueue_.registerHeader(header)) return MMSYSERR_NOMEM;
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT) {
  ANC_CHECK_OUT(device);
  if ((header->dwFlags.load() & WHDR_PREPARED) == 0) return WAVERR_UNPREPARED;
  const MMRESULT r = playQueue_.write(header);
  stats_.playbackDropped = playQueue_.dropped();
  if (r != MMSYSERR_NOERROR) return r;
  playing_ = true;  // playing starts with the first buffer written
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveOutPause(HWAVEOUT device) {
  ANC_CHECK_OUT(device);
  playing_ = false;
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT) {
  ANC_CHECK_OUT(device);
  playQueue_.forget(header);
  header->dwFlags.store(header->dwFlags.load() & ~(WHDR_PREPARED | WHDR_INQUEUE));
  return MMSYSERR_NOERROR;
}

MMRESULT VirtualRoom::waveOutClose(HWAVEOUT device) {
  ANC_CHECK_OUT(device);
  playQueue_.clear();
  playing_ = false;
  out_.open = false;
  return MMSYSERR_NOERROR;
}

#undef ANC_CHECK_IN
#undef ANC_CHECK_OUT

// ---- Keyboard and the clock ----------------------------------------------

bool VirtualRoom::keyDue() const { return nextKey_ < keys_.size() && keys_[nextKey_].frame <= now_; }

void VirtualRoom::setLive(Keyboard* keys) {
  liveKeys_ = keys;
  liveStartNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch())
                     .count() -
                 now_ * (1000000000 / kSampleRate);
}

std::int64_t VirtualRoom::wallFrame() const {
  const std::int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  return (ns - liveStartNs_) / (1000000000 / kSampleRate);
}

int VirtualRoom::kbhit() {
  ++stats_.polls;
  if (liveKeys_ != nullptr) {
    // Paced: the room runs as far as the wall clock has come, no further.
    advanceTo(std::min(wallFrame(), nextKeyOrEnd()));
    return keyDue() || liveKeys_->kbhit() != 0 ? 1 : 0;
  }
  const bool stationTookOne = addsSincePoll_ > 0;
  addsSincePoll_ = 0;
  if (keyDue()) return 1;
  // Completed buffers are waiting and the station is working through them,
  // one a pass: that costs no station time. Should it stop taking them,
  // time moves on regardless.
  if (!completed_.empty() && stationTookOne) return 0;
  std::int64_t target = nextEvent();
  if (config_.stallAt >= 0 && !stallDone_ && target >= config_.stallAt) {
    // The loop is held; the devices run on.
    target = std::max(target, config_.stallAt + config_.stallFrames);
    stallDone_ = true;
  }
  advanceTo(target);
  return keyDue() ? 1 : 0;
}

std::int64_t VirtualRoom::nextKeyOrEnd() const {
  return nextKey_ < keys_.size() ? keys_[nextKey_].frame : std::numeric_limits<std::int64_t>::max();
}

int VirtualRoom::getch() {
  if (liveKeys_ != nullptr && !keyDue()) {
    const int code = liveKeys_->getch();
    ++stats_.keysDelivered;
    if (observer_ != nullptr) observer_->onKey(now_, code);
    return code;
  }
  if (!keyDue()) return -1;
  const KeyEvent& key = keys_[nextKey_++];
  ++stats_.keysDelivered;
  if (observer_ != nullptr) observer_->onKey(now_, key.code);
  return key.code;
}

std::int64_t VirtualRoom::nextEvent() const {
  const std::int64_t key = nextKeyOrEnd();
  std::int64_t next = key == std::numeric_limits<std::int64_t>::max() ? now_ + kSampleRate : key;
  if (capturing_) {
    std::int64_t completion = -1;
    if (filling_ != nullptr) {
      completion = now_ + static_cast<std::int64_t>(filling_->dwBufferLength / 2) - fillPos_;
    } else if (!captureQueue_.empty()) {
      completion = std::max(now_, captureStart_) + kFramesPerBuffer;
    }
    const bool alive = config_.captureDiesAt < 0 || completion <= config_.captureDiesAt;
    if (completion >= 0 && alive) next = std::min(next, completion);
  }
  return std::max(next, now_ + 1);
}

void VirtualRoom::advanceTo(std::int64_t target) {
  while (now_ < target) simulateFrame();
}

SensorNoise::SensorNoise(const RoomConfig& config)
    : rng_(config.seed * 0x9E3779B97F4A7C15ULL + 0x2545F4914F6CDD1DULL),
      scale_(config.sensorNoise ? std::pow(10.0, config.noiseDbfs / 20.0) : 0.0) {}

double SensorNoise::next() {
  // Irwin-Hall: four uniforms give a near-Gaussian value from integer
  // arithmetic alone, the same on every machine.
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    sum += static_cast<double>(rng_ >> 11) * (1.0 / 9007199254740992.0);
  }
  return (sum - 2.0) * 1.7320508075688772 * scale_;  // unit variance, then the level
}

void VirtualRoom::playOneFrame(std::int16_t& left, std::int16_t& right) {
  std::int16_t frame[2] = {0, 0};
  if (playQueue_.read(frame, 1) == 1) {
    ++stats_.playedFrames;
  } else {
    ++stats_.underrunFrames;
  }
  left = frame[0];
  right = frame[1];
  if (observer_ != nullptr) observer_->onPlayed(left, right);
}

void VirtualRoom::simulateFrame() {
  const std::int64_t n = now_;

  // Loudspeakers: the playback clock may run fast or slow against capture.
  // On one clock the sound in the room is the latest frame played; on
  // another, the loudspeaker's sound between its frames, as a converter's
  // output is continuous: the microphone samples it where the playback
  // clock has come to, between the latest frame and the next (read one
  // frame ahead for that), so that the loop's delay moves smoothly.
  double left = 0.0, right = 0.0;
  if (playing_) {
    clockPpb_ += stepPpb_;
    while (clockPpb_ >= kOneFramePpb) {
      clockPpb_ -= kOneFramePpb;
      if (stepPpb_ == kOneFramePpb) {
        playOneFrame(heldLeft_, heldRight_);
        continue;
      }
      if (!aheadRead_) {
        playOneFrame(nextLeft_, nextRight_);
        aheadRead_ = true;
      }
      heldLeft_ = nextLeft_;
      heldRight_ = nextRight_;
      playOneFrame(nextLeft_, nextRight_);
    }
    const double between = static_cast<double>(clockPpb_) / kOneFramePpb;
    left = heldLeft_ + between * (nextLeft_ - heldLeft_);
    right = heldRight_ + between * (nextRight_ - heldRight_);
  }
  // Microphone: primary path + secondary path + sensor noise, 16-bit.
  double primary = primaryPath_.next(left / kFullScale);
  double secondary = secondaryPath_.next(right / kFullScale);
  const bool changed = config_.changeAt >= 0 && n >= config_.changeAt;
  if (primaryAfter_) {
    const double after = primaryAfter_->next(left / kFullScale);
    if (changed) primary = after;
  }
  if (secondaryAfter_) {
    const double after = secondaryAfter_->next(right / kFullScale);
    if (changed) secondary = after;
  }
  bool clipped = false;
  const std::int16_t mic = microphoneSample(primary + secondary + noise_.next(), clipped);
  if (clipped) ++stats_.clippedSamples;
  if (observer_ != nullptr) observer_->onFrame(RoomFrame{n, primary, secondary, mic, clipped});

  // Capture: fill queued buffers completely and in order.
  const bool alive = config_.captureDiesAt < 0 || n < config_.captureDiesAt;
  if (capturing_ && alive && n >= captureStart_) {
    if (filling_ == nullptr) {
      filling_ = captureQueue_.pop();
      fillPos_ = 0;
    }
    if (filling_ == nullptr) {
      ++stats_.lostCaptureFrames;
    } else {
      reinterpret_cast<std::int16_t*>(filling_->lpData)[fillPos_++] = mic;
      ++stats_.capturedFrames;
      if (observer_ != nullptr) observer_->onCaptured(mic);
      if (fillPos_ * 2 >= static_cast<int>(filling_->dwBufferLength)) {
        filling_->dwBytesRecorded = filling_->dwBufferLength;
        // Release: the samples above are visible to whoever reads done.
        filling_->dwFlags.store(WHDR_PREPARED | WHDR_DONE, std::memory_order_release);
        completed_.push(filling_);
        ++stats_.buffersCompleted;
        filling_ = nullptr;
      }
    }
  }
  ++now_;
  stats_.frames = now_;
}

}  // namespace anc::room
