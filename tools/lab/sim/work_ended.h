// WorkEnded: a program's request to end (Ctrl+C, SIGTERM, SIGHUP, as the
// program notes them) reaching the work of this library. The program says
// where the requests are read (setEndPoll); the sweeps and the replays poll
// it, between batches and once a pass of the station, and throw WorkEnded,
// whose result has meaning only whole; a run (Scenario::endOnRequest) ends
// as interrupted instead, with what was simulated up to the request.
#pragma once

#include <string>

namespace anc::sim {

// Returns the signal of the request, 0 while there is none.
using EndPoll = int (*)();

// Process-wide; null (the default): nothing here is ever ended.
void setEndPoll(EndPoll poll);
// The request's signal, 0: none (or no poll set).
int endPolled();

struct WorkEnded {
  int signal = 0;
};

// Throws WorkEnded when a request has come.
inline void throwIfEnded() {
  if (const int sig = endPolled(); sig != 0) throw WorkEnded{sig};
}

// "SIGTERM", "SIGINT (Ctrl+C)", ...: the request as a person reads it.
std::string endRequestName(int signal);

}  // namespace anc::sim
