#include "platform/stdout_text_output.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#else
#include <termios.h>
#include <unistd.h>
#endif

#include <cstdarg>

namespace anc {

namespace {
// Large enough for "%.8f" of the largest finite double (309 digits) and the
// longest station text around it.
constexpr int kMaxText = 1024;

// Writes text with every "\n" as "\r\n"; returns the bytes written or -1.
int writeWithCrLf(std::FILE* stream, const char* text, int length) {
  if (length <= 0) return 0;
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

}  // namespace

StdoutTextOutput::StdoutTextOutput(std::FILE* stream) : stream_(stream) {
  std::setvbuf(stream_, nullptr, _IONBF, 0);
#if defined(_WIN32)
  // The C runtime's text mode would turn the CR LF written here into
  // CR CR LF: the stream is binary, and every line feed gets its CR here,
  // on a console, in a file and in a pipe alike.
  _setmode(_fileno(stream_), _O_BINARY);
#else
  const int fd = fileno(stream_);
  if (isatty(fd) != 0) {
    termios mode{};
    terminalAddsCr_ = tcgetattr(fd, &mode) == 0 && (mode.c_oflag & OPOST) != 0 && (mode.c_oflag & ONLCR) != 0;
  }
#endif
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
  const int n = length < kMaxText ? length : kMaxText - 1;
  if (terminalAddsCr_) {
    return std::fwrite(text, 1, static_cast<std::size_t>(n), stream_) == static_cast<std::size_t>(n) ? n : -1;
  }
  return writeWithCrLf(stream_, text, n);
}

}  // namespace anc
