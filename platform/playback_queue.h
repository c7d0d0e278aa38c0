// PlaybackQueue: the play queue of a playback device that takes its own copy
// of every buffer written to it.
//
// The station rewrites playback buffer b while processing capture buffer b.
// If the device still held b's memory then (its clock a little slower than
// capture's, so the last copy of b has not finished playing), the station
// would write what the device is reading, and refusing the write would lose
// the buffer for good: each of the next 40 would follow and the loop delay
// would drop by a second. With a copy taken in waveOutWrite the station's
// memory is never read after the call returns, a late buffer simply queues
// behind the earlier one, and the loop delay moves by the drift alone.
//
// One producer (the station's thread: write, registerHeader, forget, clear
// while the consumer is stopped) and one consumer (the device's thread:
// read). No lock, no allocation after construction, no system call.
//
// A slot becomes free only when the consumer has played all of it (head_
// advances then, with release); the producer fills a slot only after seeing
// that (acquire), and publishes it with a release store of tail_.
//
// Header flags: write leaves them PREPARED | INQUEUE; when the last copy
// written of a header has played, the consumer turns them into
// PREPARED | DONE in one compare-and-swap. Should the station write a
// header again in the instant its previous copy completes, the flags may
// show DONE while the newer copy is queued; that copy is the queue's own
// memory, so nothing of the station's is touched either way.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/wave_audio.h"

namespace anc {

// PlaybackHeaders: the station's playback headers a copying device knows,
// and which copy of each was written last, so that a header's flags turn
// from INQUEUE to DONE only when its last copy has played (one
// compare-and-swap on the device's thread). The producer side (add, forget,
// queued) is the station's thread; played() is the device's.
class PlaybackHeaders {
 public:
  static constexpr std::size_t kMaxHeaders = 64;  // prepared headers known at once

  // A header the device may be given (prepare). False when the table is full.
  bool add(WAVEHDR* header) {
    if (find(header) >= 0) return true;
    for (std::size_t i = 0; i < kMaxHeaders; ++i) {
      if (entries_[i].header.load(std::memory_order_relaxed) == nullptr) {
        entries_[i].latest.store(0, std::memory_order_relaxed);
        entries_[i].header.store(header, std::memory_order_release);
        return true;
      }
    }
    return false;
  }

  // The header leaves the device (unprepare): no completion touches it again.
  void forget(const WAVEHDR* header) {
    const int i = find(header);
    if (i < 0) return;
    entries_[static_cast<std::size_t>(i)].latest.store(0, std::memory_order_release);
    entries_[static_cast<std::size_t>(i)].header.store(nullptr, std::memory_order_release);
  }

  // The entry of a known header, or -1.
  int find(const WAVEHDR* header) const {
    for (std::size_t i = 0; i < kMaxHeaders; ++i) {
      if (entries_[i].header.load(std::memory_order_relaxed) == header) return static_cast<int>(i);
    }
    return -1;
  }

  // A copy of the header of `entry` is about to be queued: marks the header
  // queued and returns the copy's ticket, for played().
  std::uint64_t queued(std::size_t entry, WAVEHDR* header) {
    const std::uint64_t ticket = ++tickets_;
    const DWORD flags = header->dwFlags.load(std::memory_order_relaxed);
    if ((flags & WHDR_INQUEUE) != 0) rewrites_.fetch_add(1, std::memory_order_relaxed);
    entries_[entry].latest.store(ticket, std::memory_order_release);
    header->dwFlags.store((flags | WHDR_INQUEUE) & ~WHDR_DONE, std::memory_order_release);
    return ticket;
  }

  // Device thread: the copy (entry, ticket) has played.
  void played(std::size_t entry, std::uint64_t ticket) {
    Entry& e = entries_[entry];
    if (e.latest.load(std::memory_order_acquire) != ticket) return;  // a newer copy is queued
    WAVEHDR* header = e.header.load(std::memory_order_acquire);
    if (header == nullptr) return;
    DWORD expected = WHDR_PREPARED | WHDR_INQUEUE;
    header->dwFlags.compare_exchange_strong(expected, WHDR_PREPARED | WHDR_DONE, std::memory_order_acq_rel);
  }

  // Copies written while an earlier copy of the same header was still queued.
  std::int64_t rewrites() const { return rewrites_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::atomic<WAVEHDR*> header{nullptr};
    std::atomic<std::uint64_t> latest{0};  // ticket of the header's last copy written
  };
  std::array<Entry, kMaxHeaders> entries_{};
  std::uint64_t tickets_ = 0;  // producer only
  std::atomic<std::int64_t> rewrites_{0};
};

class PlaybackQueue {
 public:
  static constexpr std::size_t kDepth = 64;        // buffers: 1.6 s of the station's, beside its 40
  static constexpr std::size_t kMaxFrames = 1024;  // stereo frames a buffer may hold
  static constexpr std::size_t kMaxHeaders = PlaybackHeaders::kMaxHeaders;

  PlaybackQueue() : slots_(std::make_unique<Slot[]>(kDepth)) {}
  PlaybackQueue(const PlaybackQueue&) = delete;
  PlaybackQueue& operator=(const PlaybackQueue&) = delete;

  // ---- Producer ----------------------------------------------------------

  // A header the device may be given (prepare); false when the table is full.
  bool registerHeader(WAVEHDR* header) { return headers_.add(header); }
  // The header leaves the device (unprepare): no completion touches it again.
  void forget(const WAVEHDR* header) { headers_.forget(header); }

  // Copies the header's samples to the end of the queue. MMSYSERR_NOMEM when
  // the queue is full (counted in dropped(); the buffer does not play),
  // MMSYSERR_INVALPARAM for a length it cannot hold, WAVERR_UNPREPARED for a
  // header never registered.
  MMRESULT write(WAVEHDR* header) {
    const int entry = headers_.find(header);
    if (entry < 0) return WAVERR_UNPREPARED;
    const std::uint32_t frames = header->dwBufferLength / 4;
    if (frames == 0 || frames > kMaxFrames) return MMSYSERR_INVALPARAM;
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - head_.load(std::memory_order_acquire) == kDepth) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return MMSYSERR_NOMEM;
    }
    Slot& slot = slots_[tail % kDepth];
    std::memcpy(slot.samples.data(), header->lpData, std::size_t{frames} * 4);
    slot.frames = frames;
    slot.entry = static_cast<std::uint32_t>(entry);
    slot.ticket = headers_.queued(slot.entry, header);
    tail_.store(tail + 1, std::memory_order_release);
    return MMSYSERR_NOERROR;
  }

  // Empties the queue; only while the consumer is stopped.
  void clear() {
    head_.store(tail_.load(std::memory_order_relaxed), std::memory_order_release);
    position_ = 0;
  }

  // ---- Consumer ----------------------------------------------------------

  // Moves up to `frames` stereo frames into out (left, right interleaved);
  // returns how many it had.
  std::size_t read(std::int16_t* out, std::size_t frames) {
    std::size_t done = 0;
    while (done < frames) {
      const std::size_t head = head_.load(std::memory_order_relaxed);
      if (head == tail_.load(std::memory_order_acquire)) break;
      Slot& slot = slots_[head % kDepth];
      const std::size_t n = std::min<std::size_t>(slot.frames - position_, frames - done);
      std::memcpy(out + 2 * done, slot.samples.data() + 2 * position_, n * 4);
      position_ += static_cast<std::uint32_t>(n);
      done += n;
      if (position_ == slot.frames) {
        headers_.played(slot.entry, slot.ticket);
        position_ = 0;
        head_.store(head + 1, std::memory_order_release);  // the slot is free
      }
    }
    return done;
  }

  // ---- Either side ---------------------------------------------------------

  std::size_t queued() const {
    return tail_.load(std::memory_order_acquire) - head_.load(std::memory_order_acquire);
  }
  // Buffers refused because the queue was full.
  std::int64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }
  // Buffers written while an earlier copy of the same header was still queued.
  std::int64_t rewrites() const { return headers_.rewrites(); }

 private:
  struct Slot {
    std::array<std::int16_t, 2 * kMaxFrames> samples{};
    std::uint32_t frames = 0;
    std::uint32_t entry = 0;
    std::uint64_t ticket = 0;
  };

  std::unique_ptr<Slot[]> slots_;
  PlaybackHeaders headers_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  std::uint32_t position_ = 0;  // consumer only: frames of the head slot played
  std::atomic<std::int64_t> dropped_{0};
};

}  // namespace anc
