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

#include "platform/keyboard.h"
#include "platform/terminal/escape_decoder.h"

namespace anc {

// For programs that must finish what they write when asked to end (a
// recording, a run's results): from this call on, SIGINT, SIGTERM and SIGHUP
// (those not ignored) only note themselves, and endRequest() gives the first
// one (0: none yet); the program ends its run at its next poll, completes its
// files and exits with 128 + that signal. A second request, half a second or
// more after the first, ends the process at once, the terminal's mode
// restored (sooner, it is the same request sent twice, as a terminal that
// goes away does). Call it after the keyboard is made.
void deferEndRequests();
int endRequest();

// The keyboard a run reads while end requests are deferred: at the first
// poll after one, it throws Ended, which ends the station's loop at once.
template <class Ended>
class EndOnRequest final : public Keyboard {
 public:
  explicit EndOnRequest(Keyboard& keys) : keys_(keys) {}
  int kbhit() override {
    if (endRequest() != 0) throw Ended{};
    return keys_.kbhit();
  }
  int getch() override { return keys_.getch(); }

 private:
  Keyboard& keys_;
};

class TerminalKeyboard final : public Keyboard {
 public:
  // Quiet time after which a half-read sequence is settled (a lone Esc).
  static constexpr int kEscapeTimeoutMs = 30;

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
