// anc-station's run: the live view and the recording set up before any
// device opens, the station on the sound card, and what the devices did.
#pragma once

#include "tools/anc-station/options.h"

namespace anc::stationtool {

// The station's exit status: the driver's, 128 + the signal that ended a
// recorded run, 1 when the recording has a gap, 2 when the live view's
// address or the recording's folder cannot be had.
int runStation(const Options& options);

}  // namespace anc::stationtool
