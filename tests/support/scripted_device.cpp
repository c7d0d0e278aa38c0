#include "support/scripted_device.h"

#include <cstring>

namespace anc::test {

namespace {
std::string describeOpen(UINT deviceId, DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  return std::string(deviceId == WAVE_MAPPER ? "WAVE_MAPPER" : "device " + std::to_string(deviceId)) +
         " callback=" + std::to_string(callback) + " instance=" + std::to_string(instance) +
         " flags=" + std::to_string(flags);
}
}  // namespace

std::string ScriptedDevice::name(const WAVEHDR* header) const {
  if (ring_ != nullptr) {
    for (int i = 0; i < kRingDepth; ++i) {
      if (header == &ring_->captureHeaders[i]) return "in" + std::to_string(i);
      if (header == &ring_->playbackHeaders[i]) return "out" + std::to_string(i);
    }
  }
  return "?";
}

int ScriptedDevice::playbackIndex(const WAVEHDR* header) const {
  for (int i = 0; ring_ != nullptr && i < kRingDepth; ++i) {
    if (header == &ring_->playbackHeaders[i]) return i;
  }
  return -1;
}

void ScriptedDevice::log(const std::string& op, const WAVEHDR* header) {
  calls.push_back(header == nullptr ? op : op + " " + name(header));
}

bool ScriptedDevice::completeCapture(const std::vector<std::int16_t>& samples) {
  if (!captureRunning_ || captureQueue_.empty()) return false;
  WAVEHDR* header = captureQueue_.front();
  captureQueue_.pop_front();
  std::vector<std::int16_t> buffer(kFramesPerBuffer, 0);
  std::copy_n(samples.begin(), std::min<std::size_t>(samples.size(), buffer.size()), buffer.begin());
  std::memcpy(header->lpData, buffer.data(), header->dwBufferLength);
  header->dwBytesRecorded = header->dwBufferLength;
  header->dwFlags.store(WHDR_PREPARED | WHDR_DONE, std::memory_order_release);
  return true;
}

MMRESULT ScriptedDevice::waveInOpen(HWAVEIN* device, UINT deviceId, const WAVEFORMATEX* format,
                                    DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  log("waveInOpen");
  captureFormat = *format;
  openArguments.push_back(describeOpen(deviceId, callback, instance, flags));
  if (failCaptureOpen) {
    *device = nullptr;
    return MMSYSERR_NODRIVER;
  }
  *device = reinterpret_cast<HWAVEIN>(&inToken_);
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveInPrepareHeader(HWAVEIN device, WAVEHDR* header, UINT) {
  log("waveInPrepareHeader", header);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveInAddBuffer(HWAVEIN device, WAVEHDR* header, UINT) {
  log("waveInAddBuffer", header);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  header->dwFlags.fetch_or(WHDR_INQUEUE);
  captureQueue_.push_back(header);
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveInStart(HWAVEIN device) {
  log("waveInStart");
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  captureRunning_ = true;
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveInStop(HWAVEIN device) {
  log("waveInStop");
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  captureRunning_ = false;
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveInUnprepareHeader(HWAVEIN device, WAVEHDR* header, UINT) {
  log("waveInUnprepareHeader", header);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  header->dwFlags.fetch_and(~WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveInClose(HWAVEIN device) {
  log("waveInClose");
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  captureQueue_.clear();
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveOutOpen(HWAVEOUT* device, UINT deviceId, const WAVEFORMATEX* format,
                                     DWORD_PTR callback, DWORD_PTR instance, DWORD flags) {
  log("waveOutOpen");
  playbackFormat = *format;
  openArguments.push_back(describeOpen(deviceId, callback, instance, flags));
  if (failPlaybackOpen) {
    *device = nullptr;
    return MMSYSERR_NODRIVER;
  }
  *device = reinterpret_cast<HWAVEOUT>(&outToken_);
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveOutPrepareHeader(HWAVEOUT device, WAVEHDR* header, UINT) {
  log("waveOutPrepareHeader", header);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  header->dwFlags.fetch_or(WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveOutWrite(HWAVEOUT device, WAVEHDR* header, UINT) {
  log("waveOutWrite", header);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  const auto* data = reinterpret_cast<const std::int16_t*>(header->lpData);
  written.push_back({playbackIndex(header), std::vector<std::int16_t>(data, data + header->dwBufferLength / 2)});
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveOutPause(HWAVEOUT device) {
  log("waveOutPause");
  return device == nullptr ? MMSYSERR_INVALHANDLE : MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveOutUnprepareHeader(HWAVEOUT device, WAVEHDR* header, UINT) {
  log("waveOutUnprepareHeader", header);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  header->dwFlags.fetch_and(~WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT ScriptedDevice::waveOutClose(HWAVEOUT device) {
  log("waveOutClose");
  return device == nullptr ? MMSYSERR_INVALHANDLE : MMSYSERR_NOERROR;
}

int ScriptedDevice::kbhit() {
  log("kbhit");
  const int poll = polls++;
  if (poll >= pollLimit && !pollLimitHit) {
    pollLimitHit = true;
    keys.push_back(13);
  }
  if (onPoll) onPoll(*this, poll);
  return keys.empty() ? 0 : 1;
}

int ScriptedDevice::getch() {
  log("getch");
  if (keys.empty()) return -1;
  const int code = keys.front();
  keys.pop_front();
  return failKeyRead ? -1 : code;
}

}  // namespace anc::test
