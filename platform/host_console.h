// The keyboard of the terminal or console a program runs in, on the system
// it was built for, and the little a program asks of that system at start.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

#include "platform/end_requests.h"

#if defined(_WIN32)
#include <io.h>

#include "platform/windows/console_keyboard.h"
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/terminal/terminal_keyboard.h"
#endif

namespace anc {

#if defined(_WIN32)
using HostKeyboard = ConsoleKeyboard;
inline bool hasKeys(const ConsoleKeyboard& k) { return k.hasConsole(); }
inline bool stderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }
#else
using HostKeyboard = TerminalKeyboard;
inline bool hasKeys(const TerminalKeyboard& k) { return k.hasTerminal(); }
inline bool stderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }
#endif

// A file-size limit (ulimit -f) must fail a write with EFBIG, which is
// checked and reported, rather than end the program: the sound library
// sizes its shared memory with ftruncate, and every output is checked.
inline void keepRunningPastFileSizeLimits() {
#if defined(SIGXFSZ)
  std::signal(SIGXFSZ, SIG_IGN);
#endif
}

// Whether standard output was closed (>&-) when the program started: what
// it shows there is lost, which checkStandardOutput says at the end.
inline bool& standardOutputWasClosed() {
  static bool closed = false;
  return closed;
}

// A program started with standard input, output or error closed (>&-)
// would have the first file it opens take that number, and its console or
// messages written into that file: each closed one is opened on the null
// device first.
inline void keepStandardStreamsOpen() {
#if !defined(_WIN32)
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (fd == STDOUT_FILENO) standardOutputWasClosed() = true;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      ::close(opened);
    }
  }
#endif
}

// A program whose files are its results: a reader of its standard output
// that goes away (| head) fails the writes there, which are checked, rather
// than ending the program before its files are complete.
inline void keepRunningPastBrokenPipes() {
#if defined(SIGPIPE)
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

// At the end: standard output flushed, and a write there that failed, or
// standard output closed from the start, said on standard error. Returns
// the status to exit with: `status`, or 1 when it was 0 and standard output
// lost what was written to it. writesFiles: the program has files of its
// own, which the message says are complete.
inline int checkStandardOutput(const char* program, int status, bool writesFiles = true) {
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
  if (!failed && !standardOutputWasClosed()) return status;
  const char* files = writesFiles ? "; the files written are complete" : "";
  if (standardOutputWasClosed()) {
    std::fprintf(stderr, "%s: standard output was closed (>&-): what it shows was lost%s\n", program, files);
  } else {
    std::fprintf(stderr,
                 "%s: standard output could not be written (its reader went away, or its file could not take more): "
                 "what it shows is incomplete%s\n",
                 program, files);
  }
  return status == 0 ? 1 : status;
}

}  // namespace anc
