// A sweep's cell with the figures a ranking reads, as a run would have left
// them: for tests of what is chosen from cells, without the runs.
#pragma once

#include "tools/lab/sim/sweep.h"

namespace anc::test {

inline sim::SweepCell rankedCell(double frequency, int nPresses, double nrDb, double timeTo10Db,
                                 bool endClipped = false) {
  sim::SweepCell c;
  c.frequency = frequency;
  c.nPresses = nPresses;
  c.stepSize = sim::stepAfterPresses(nPresses);
  c.nrDb = nrDb;
  c.timeTo10Db = timeTo10Db;
  c.endClipped = endClipped;
  return c;
}

}  // namespace anc::test
