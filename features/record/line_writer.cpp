/*
 * Formats lines on the calling thread and writes them to the stream on a second one. Slots go
 * round: say() takes one from free_, fills it and pushes it to full_; writerLoop() prints it and
 * gives it back. finish() must come after the last say(), as nothing empties full_ once the thread
 * has ended.
 */
#include "features/record/line_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>

namespace anc::record {

LineWriter::LineWriter(std::FILE* stream, WhenFull whenFull) : stream_(stream), whenFull_(whenFull), pool_(kLines) {
  for (Slot& s : pool_) free_.push(&s);
  writer_ = std::thread([this] { writerLoop(); });
}

LineWriter::~LineWriter() { finish(); }

bool LineWriter::say(const char* format, ...) {
  Slot* s = free_.pop();
  while (s == nullptr && whenFull_ == WhenFull::kWait) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    s = free_.pop();
  }
  if (s == nullptr) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  va_list args;
  va_start(args, format);
  // The size less one leaves a byte for the line feed: in a 512-byte slot, a 600-character line
  // keeps 510 characters, with the line feed at 510 and the terminator at 511.
  const int n = std::vsnprintf(s->text.data(), s->text.size() - 1, format, args);
  va_end(args);
  // Room is kept for the line feed, also after a line that was cut.
  std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), s->text.size() - 2);
  s->text[length++] = '\n';
  s->text[length] = '\0';
  full_.push(s);  // never full: the pool has no more slots than the queue
  said_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void LineWriter::writerLoop() {
  for (;;) {
    Slot* s = full_.pop();
    if (s == nullptr) {
      // The acquire pairs with the release in finish(): the second pop finds a line pushed after
      // the first came back empty, which would otherwise be lost.
      if (stopping_.load(std::memory_order_acquire)) {
        s = full_.pop();  // said before the stop
        if (s == nullptr) return;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
    }
    std::fputs(s->text.data(), stream_);
    std::fflush(stream_);
    free_.push(s);
    written_.fetch_add(1, std::memory_order_release);
  }
}

bool LineWriter::waitWritten(std::chrono::milliseconds limit) const {
  const std::uint64_t said = said_.load(std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() + limit;
  while (written_.load(std::memory_order_acquire) < said) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void LineWriter::finish() {
  stopping_.store(true, std::memory_order_release);
  if (writer_.joinable()) writer_.join();
}

}  // namespace anc::record
