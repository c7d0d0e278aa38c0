#include "platform/stdout_text_output.h"

#include <unistd.h>

#include <cstdarg>

namespace anc {

namespace {
// Large enough for "%.8f" of the largest finite double (309 digits) and the
// longest station text around it.
constexpr int kMaxText = 1024;
}  // namespace

StdoutTextOutput::StdoutTextOutput(std::FILE* stream) : stream_(stream) {
  if (isatty(fileno(stream_)) != 0) {
    std::setvbuf(stream_, nullptr, _IONBF, 0);
  }
}

int writeWithCrLf(std::FILE* stream, const char* text, int length) {
  // One write per text keeps an unbuffered terminal at one system call.
  char out[2 * kMaxText];
  int n = 0;
  int total = 0;
  for (int i = 0; i < length; ++i) {
    if (n + 2 > static_cast<int>(sizeof out)) {
      if (std::fwrite(out, 1, static_cast<std::size_t>(n), stream) != static_cast<std::size_t>(n)) {
        return -1;
      }
      total += n;
      n = 0;
    }
    if (text[i] == '\n') {
      out[n++] = '\r';
    }
    out[n++] = text[i];
  }
  if (std::fwrite(out, 1, static_cast<std::size_t>(n), stream) != static_cast<std::size_t>(n)) {
    return -1;
  }
  return total + n;
}

int StdoutTextOutput::printf(const char* format, ...) {
  char text[kMaxText];
  va_list args;
  va_start(args, format);
  const int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) {
    return -1;
  }
  // The station's texts always fit; anything longer keeps what was formatted.
  return writeWithCrLf(stream_, text, length < kMaxText ? length : kMaxText - 1);
}

}  // namespace anc
