#include "tools/lab/sim/work_ended.h"

#include <atomic>

namespace anc::sim {

namespace {
// Read by the sweep's threads while the program may set it.
std::atomic<EndPoll> gPoll{nullptr};
}  // namespace

void setEndPoll(EndPoll poll) { gPoll.store(poll); }

int endPolled() {
  const EndPoll poll = gPoll.load(std::memory_order_relaxed);
  return poll == nullptr ? 0 : poll();
}

std::string endRequestName(int signal) {
  // The POSIX numbers, which the Windows console's events are given too.
  switch (signal) {
    case 1: return "SIGHUP";
    case 2: return "SIGINT (Ctrl+C)";
    case 15: return "SIGTERM";
    case 21: return "Ctrl+Break";
    default: return "signal " + std::to_string(signal);
  }
}

}  // namespace anc::sim
