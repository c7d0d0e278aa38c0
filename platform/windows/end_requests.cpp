// End requests from the console's control events (see end_requests.h).
#include "platform/end_requests.h"

#include <windows.h>

#include <atomic>

namespace anc {
namespace {

std::atomic<int> gEndSignal{0};
std::atomic<unsigned long long> gEndAtMs{0};
constexpr unsigned long long kRepeatMs = 500;

// The POSIX numbers, so that the exit status (128 + it) reads the same.
constexpr int kSigHup = 1, kSigInt = 2, kSigBreak = 21;

BOOL WINAPI onControl(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT: sig = kSigInt; break;
    case CTRL_BREAK_EVENT: sig = kSigBreak; break;
    case CTRL_CLOSE_EVENT: sig = kSigHup; break;
    default: return FALSE;  // log-off and shut-down: the system's own handling
  }
  const unsigned long long now = GetTickCount64();
  int none = 0;
  if (gEndSignal.compare_exchange_strong(none, sig)) {
    gEndAtMs = now;
  } else if (event != CTRL_CLOSE_EVENT && now - gEndAtMs.load() >= kRepeatMs) {
    return FALSE;  // asked again: the system ends the process now
  }
  if (event == CTRL_CLOSE_EVENT) {
    // The process ends when this returns: give the run the few seconds the
    // system allows to complete its files (its exit ends this wait).
    Sleep(4500);
  }
  return TRUE;
}

}  // namespace

void deferEndRequests() {
  // Once: a handler added twice would take one Ctrl+C for two.
  static const bool added = SetConsoleCtrlHandler(onControl, TRUE) != FALSE;
  (void)added;
}

int endRequest() { return gEndSignal.load(); }

}  // namespace anc
