// End requests, for programs that must finish what they write when asked to
// end (a recording, a run's results).
//
// POSIX: from deferEndRequests() on, SIGINT, SIGTERM and SIGHUP (those not
// ignored) only note themselves, and endRequest() gives the first one (0:
// none yet); the program ends its run at its next poll, completes its files
// and exits with 128 + that signal. A second request, half a second or more
// after the first, ends the process at once, the terminal's mode restored
// (sooner, it is the same request sent twice, as a terminal that goes away
// does). It may be called before the keyboard is made, which keeps it, and
// again after.
//
// Windows: the console's Ctrl+C, Ctrl+Break and close events are noted the
// same way, as SIGINT (2), SIGBREAK (21) and SIGHUP (1); a second Ctrl+C
// ends the process at once. Closing the window gives the process a few
// seconds at most: the run ends at its next poll and the files are
// completed within them.
#pragma once

#include "platform/keyboard.h"

namespace anc {

void deferEndRequests();
int endRequest();

// The keyboard a run reads while end requests are deferred: at the first
// poll after one, it throws Ended, which ends the station's loop at once.
// poll: where the requests are read (endRequest, or what a library was told
// to read them from); it gives the request's signal, 0 while there is none.
template <class Ended>
class EndOnRequest final : public Keyboard {
 public:
  explicit EndOnRequest(Keyboard& keys, int (*poll)() = &endRequest) : keys_(keys), poll_(poll) {}
  int kbhit() override {
    if (poll_() != 0) throw Ended{};
    return keys_.kbhit();
  }
  int getch() override { return keys_.getch(); }

 private:
  Keyboard& keys_;
  int (*poll_)();
};

}  // namespace anc
