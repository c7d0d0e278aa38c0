// SpscQueue: a fixed-capacity single-producer single-consumer FIFO of
// pointers, lock-free and allocation-free, for handing buffers between the
// station's thread and an audio callback thread.
//
// The producer's release store of tail_ publishes everything it wrote before
// push(); the consumer's acquire load of tail_ in pop() sees it. The same
// holds the other way for head_, so a slot is reused only after the
// consumer is done with it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>

namespace anc {

template <typename T, std::size_t Capacity>
class SpscQueue {
  static_assert((Capacity & (Capacity - 1)) == 0, "capacity must be a power of two");

 public:
  // Producer side. False when full.
  bool push(T* item) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == Capacity) return false;
    items_[tail & (Capacity - 1)] = item;
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

  // Consumer side. Null when empty.
  T* pop() {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    if (head == tail_.load(std::memory_order_acquire)) return nullptr;
    T* item = items_[head & (Capacity - 1)];
    head_.store(head + 1, std::memory_order_release);
    return item;
  }

  // Either side, while the other is stopped.
  void clear() { head_.store(tail_.load(std::memory_order_acquire), std::memory_order_release); }

 private:
  std::array<T*, Capacity> items_{};
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

}  // namespace anc
