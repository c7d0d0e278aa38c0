// LineWriter: lines of text for a stream (standard error), written by a
// thread of its own, so that the thread that says them (the station's)
// never waits on the stream: a pipe nobody reads, a terminal held by
// Ctrl+S. Each line is copied into a slot of a fixed pool and handed over
// through lock-free queues, as the recorder hands over its buffers; when
// every slot is still waiting to be written, the line is dropped and
// counted, never waited for (unless kWait, for runs in virtual time).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

#include "platform/spsc_queue.h"
#include "platform/text_output.h"

namespace anc::record {

class LineWriter {
 public:
  static constexpr std::size_t kLineBytes = 512;  // longer lines are cut
  static constexpr std::size_t kLines = 64;        // waiting at most

  // kWait: a line that finds every slot waiting waits for one (for runs in
  // virtual time, which has no deadline and should lose no word).
  enum class WhenFull { kDrop, kWait };

  // Starts the writer thread; stream stays the caller's (not closed here).
  explicit LineWriter(std::FILE* stream, WhenFull whenFull = WhenFull::kDrop);
  // As finish().
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // One thread only (the station's): the line, printf-style, a line feed
  // added. Allocates nothing, takes no lock, does no I/O (and with kDrop
  // never waits). False when it was dropped.
  bool say(const char* format, ...) ANC_PRINTF_FORMAT(2, 3);

  // Lines dropped so far.
  std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // Not for the loop: waits until every line said so far is written, at
  // most `limit`; false when the stream did not take them in time. For a
  // start that must say its lines before what it prints next.
  bool waitWritten(std::chrono::milliseconds limit) const;

  // After the run: writes what is waiting, then stops the thread (this waits
  // on the stream, as any write after the run does).
  void finish();

 private:
  struct Slot {
    std::array<char, kLineBytes> text{};
  };
  void writerLoop();

  std::FILE* stream_;
  WhenFull whenFull_;
  std::vector<Slot> pool_;
  SpscQueue<Slot, kLines> free_;
  SpscQueue<Slot, kLines> full_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> said_{0};     // queued by say()
  std::atomic<std::uint64_t> written_{0};  // written and flushed by the writer
  std::atomic<bool> stopping_{false};
  std::thread writer_;
};

}  // namespace anc::record
