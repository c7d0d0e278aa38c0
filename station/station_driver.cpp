#include "station/station_driver.h"

#include <cstdint>

namespace anc {

int StationDriver::run() {
  ring_.start();
  canceller_.reset();
  control_ = start_;
  console_.printStartMenu();

  // One pass: at most one buffer pair, at most one key code. No sleep, wait
  // or yield: the loop polls without pause.
  for (;;) {
    if (ring_.captureReady()) {
      const int b = ring_.bufferIndex;
      canceller_.processBuffer(ring_.captureBuffer(b), ring_.playbackBuffer(b), control_);
      ring_.recycle();
    }
    if (keyboard_.kbhit() == 0) {
      continue;
    }
    const std::int8_t code = keyCode(keyboard_.getch());
    console_.handleKey(code, control_);
    if (code == kEnterKey) {
      break;
    }
  }

  ring_.stop();
  return 0;
}

}  // namespace anc
