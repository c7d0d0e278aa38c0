// The keyboard of the terminal or console a program runs in, on the system
// it was built for, and the little a program asks of that system at start.
#pragma once

#include <csignal>
#include <cstdio>

#include "platform/end_requests.h"

#if defined(_WIN32)
#include <io.h>

#include "platform/windows/console_keyboard.h"
#else
#include <unistd.h>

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

}  // namespace anc
