// What the in-process wave back-end tests share: eight capture and eight
// playback buffers of the station's sizes, a wait for a header's flags, and
// the check that copies of distinct levels came back through the loopback
// in the order they were written.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/wave_audio.h"

namespace anc::test {

struct WaveBuffers {
  std::array<WAVEHDR, 8> in{}, out{};
  std::array<std::array<std::int16_t, 200>, 8> inData{};
  std::array<std::array<std::int16_t, 400>, 8> outData{};
  WaveBuffers() {
    for (std::size_t i = 0; i < 8; ++i) {
      in[i].lpData = reinterpret_cast<char*>(inData[i].data());
      in[i].dwBufferLength = 400;
      out[i].lpData = reinterpret_cast<char*>(outData[i].data());
      out[i].dwBufferLength = 800;
    }
  }
};

inline bool waitForFlags(const std::atomic<DWORD>& flags, DWORD value, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (flags.load(std::memory_order_acquire) != value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// -1 when each level levels[k] stands in heard as a run of at least `run`
// samples (within 2), one after another; else the index of the first missing.
inline int firstMissingRun(const std::vector<std::int16_t>& heard, const std::vector<int>& levels, std::size_t run) {
  std::size_t at = 0;
  for (std::size_t k = 0; k < levels.size(); ++k) {
    std::size_t length = 0;
    while (at < heard.size() && length < run) {
      length = std::abs(heard[at] - levels[k]) <= 2 ? length + 1 : 0;
      ++at;
    }
    if (length < run) return static_cast<int>(k);
  }
  return -1;
}

}  // namespace anc::test
