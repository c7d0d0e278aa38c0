// TripleBuffer: hands the latest of a stream of values from one writer
// thread to one reader thread without a lock, a wait or a system call.
//
// Three slots: the writer owns one (its back slot), the reader owns one (its
// front slot), and the third is "latest". publish() swaps the back slot
// with latest and marks it fresh (acq_rel: the writes to the slot happen
// before the reader's acquire of it); read() swaps its front slot with
// latest only when it is fresh. Each slot is touched by one thread at a
// time, so neither side ever sees a half-written value, and the writer is
// never held up by a slow or stalled reader.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace anc::monitor {

template <typename T>
class TripleBuffer {
 public:
  // Writer: fill this, then publish().
  T& back() { return slots_[back_]; }
  void publish() {
    const std::uint32_t old = latest_.exchange(back_ | kFresh, std::memory_order_acq_rel);
    back_ = old & kIndex;
  }

  // Reader: the latest value published (or the one read before, if nothing
  // new came); null before the first publish.
  const T* read() {
    if ((latest_.load(std::memory_order_relaxed) & kFresh) != 0) {
      const std::uint32_t old = latest_.exchange(front_, std::memory_order_acq_rel);
      front_ = old & kIndex;
      seen_ = true;
    }
    return seen_ ? &slots_[front_] : nullptr;
  }

 private:
  static constexpr std::uint32_t kFresh = 4;
  static constexpr std::uint32_t kIndex = 3;
  std::array<T, 3> slots_{};
  std::uint32_t back_ = 0;                 // writer's
  std::uint32_t front_ = 1;                // reader's
  bool seen_ = false;                      // reader's
  std::atomic<std::uint32_t> latest_{2};  // shared
};

}  // namespace anc::monitor
