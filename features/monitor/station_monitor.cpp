#include "features/monitor/station_monitor.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "features/autopilot/autopilot.h"

namespace anc::monitor {

namespace {
constexpr double kBufferSeconds = static_cast<double>(kFramesPerBuffer) / kSampleRate;

double dbfs(double meanSquare) { return meanSquare > 0.0 ? std::max(-150.0, 10.0 * std::log10(meanSquare)) : -150.0; }
}  // namespace

void StationMonitor::key(int code) {
  keys_[keyCount_ % keys_.size()] = {static_cast<double>(buffers_) * kBufferSeconds, code};
  ++keyCount_;
}

void StationMonitor::setTonePeaks(const std::array<TonePeak, kToneFrequencies>& peaks) {
  tonePeaks_ = peaks;
  tonesKnown_ = true;
}

void StationMonitor::poll() {
  if (driver_ == nullptr) return;
  const int index = driver_->ring().bufferIndex;
  if (index == lastIndex_) return;  // no buffer since the last pass
  // One buffer a pass at most: the driver takes one and then polls.
  lastIndex_ = index;
  ++buffers_;
  publish();
}

void StationMonitor::publish() {
  const BlockNlmsCanceller& c = driver_->canceller();
  const ControlState& control = driver_->control();
  Snapshot& s = out_.back();
  s.buffers = buffers_;
  s.seconds = static_cast<double>(buffers_) * kBufferSeconds;

  double energy = 0.0, antiNoise = 0.0, tone = 0.0;
  int clipped = 0;
  for (int m = 0; m < kTaps; ++m) {
    const auto i = static_cast<std::size_t>(m);
    energy += c.micSignal[i] * c.micSignal[i];
    // The samples at full scale (32767 or -32768), as the canceller got them.
    if (std::fabs(c.micSignal[i]) * kFullScale >= 32767.0) ++clipped;
    antiNoise += c.antiNoise[i] * c.antiNoise[i];
    tone += c.reference[i] * c.reference[i];
  }
  energy /= kTaps;
  s.micDbfs = dbfs(energy);
  // Anti-noise 40 dB or more below the tone moves what the microphone hears
  // by a few tenths of a decibel at most. (With microphone noise, the first
  // updates learn from the noise alone, so the anti-noise is never exactly
  // silent once they have run.)
  const bool quiet = antiNoise <= kQuietAntiNoise * tone;

  // The reference: buffers heard while the anti-noise written a ring before
  // them (and the one before that, for the devices' own latency) was quiet.
  const std::size_t slot = buffers_ % kRingDepth;
  const bool heardQuiet = buffers_ > kRingDepth + 1 && quietOut_[slot] && quietOut_[(slot + kRingDepth - 1) % kRingDepth];
  if (clipped > 0) {
    ++clippedBuffers_;
    clippedAt_ = s.seconds;
  }
  s.clippedNow = clipped;
  s.clippedBuffers = clippedBuffers_;
  s.clippedAt = clippedAt_;
  const long step = std::lround(control.noiseFrequency / 50.0) - 1;
  s.toneKnown = tonesKnown_ && step >= 0 && step < static_cast<long>(kToneFrequencies);
  if (s.toneKnown) {
    s.tonePeakDbfs = tonePeaks_[static_cast<std::size_t>(step)].peakDbfs;
    s.toneTurnDownDb = tonePeaks_[static_cast<std::size_t>(step)].turnDownDb;
  }
  // A clipped level is below what the tone was: no reference is taken from it.
  if (heardQuiet && energy > 0.0 && clipped == 0) {
    referenceEnergy_[referenceCount_ % kReferenceBuffers] = energy;
    ++referenceCount_;
    referenceKind_ = ancOffThen_[slot] ? ReferenceKind::AntiNoiseOff : ReferenceKind::BeforeUpdates;
    referenceAt_ = s.seconds;
  }
  quietOut_[slot] = quiet;
  ancOffThen_[slot] = control.ancOff != 0;
  s.referenceKind = referenceKind_;
  s.referenceAt = referenceAt_;
  if (referenceCount_ > 0) {
    const std::size_t n = std::min(referenceCount_, kReferenceBuffers);
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += referenceEnergy_[i];
    s.referenceDbfs = dbfs(sum / static_cast<double>(n));
  }

  s.control = control;
  s.updates = c.updateCount;
  s.guards = c.guardCount;
  s.weights = c.weights;
  // H(f) = sum_m w[m] e^(-j 2 pi f m / fs): what the filter does to the tone.
  double re = 0.0, im = 0.0;
  const double omega = 2.0 * std::numbers::pi * control.noiseFrequency / kSampleRate;
  for (int m = 0; m < kTaps; ++m) {
    re += c.weights[static_cast<std::size_t>(m)] * std::cos(omega * m);
    im -= c.weights[static_cast<std::size_t>(m)] * std::sin(omega * m);
  }
  s.gainDb = dbfs(re * re + im * im);  // 20 log10 |H|, -150 for no response
  s.phaseDeg = re != 0.0 || im != 0.0 ? std::atan2(im, re) * 180.0 / std::numbers::pi : 0.0;
  s.devices = counters_ != nullptr ? counters_->counters() : DeviceCounters{};
  s.autopilot = autopilot_ != nullptr;
  if (autopilot_ != nullptr) autopilot_->status(s.autopilotLine.data(), s.autopilotLine.size());
  s.keyCount = keyCount_;
  s.keys = keys_;
  out_.publish();
}

void StationMonitor::setStartKeys(std::vector<std::string> lines) {
  const std::lock_guard<std::mutex> hold(startKeysLock_);
  startKeys_ = std::move(lines);
}

std::vector<std::string> StationMonitor::startKeys() const {
  const std::lock_guard<std::mutex> hold(startKeysLock_);
  return startKeys_;
}

}  // namespace anc::monitor
