// TerminalKeyboard: kbhit/getch on the controlling terminal (/dev/tty), not
// standard input, for POSIX systems.
//
// While it lives the terminal is in non-canonical, no-echo mode with its
// signal keys kept, and CR is not turned into LF (Enter gives 13). The
// previous mode comes back on every way out: destruction, normal exit, and
// the signals that end or suspend a process from the terminal or from
// outside (SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP, the crash signals and
// every other signal whose default action ends the process). Such a signal
// still has its usual effect once the mode is back: the process ends by it
// (or stops, and is raw again when it continues).
// Without a terminal no key is ever reported.
#pragma once

#include <termios.h>

#include <cstdint>

#include "platform/end_requests.h"
#include "platform/keyboard.h"
#include "platform/terminal/escape_decoder.h"

namespace anc {

class TerminalKeyboard final : public Keyboard {
 public:
  // Quiet time after which a half-read sequence is settled (a lone Esc).
  // A terminal writes a sequence at once, but ssh and a busy machine can
  // split it: tmux waits 500 ms for the rest, ncurses 1 s. A lone Esc, which
  // commands nothing, shows its menu that much later.
  static constexpr int kEscapeTimeoutMs = 500;

  TerminalKeyboard();
  ~TerminalKeyboard() override;
  TerminalKeyboard(const TerminalKeyboard&) = delete;
  TerminalKeyboard& operator=(const TerminalKeyboard&) = delete;

  bool hasTerminal() const { return fd_ >= 0; }

  int kbhit() override;  // never waits
  int getch() override;  // waits only when no code is ready

 private:
  void readAvailable();

  int fd_ = -1;
  EscapeDecoder decoder_;
  std::int64_t lastByteMs_ = 0;
};

}  // namespace anc
