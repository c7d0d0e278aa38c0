// StationDriver: the station's entry and its only thread of control.
//
// Owns the WaveRing, the one ControlState and the one BlockNlmsCanceller for
// the whole run. The wave-audio device, the keyboard and the text output are
// chosen by whoever constructs the driver (the real program, the virtual
// room, a test); the driver knows nothing of what is behind them.
#pragma once

#include <cstdint>

#include "common/control_state.h"
#include "console/console_control.h"
#include "dsp/block_nlms_canceller.h"
#include "platform/keyboard.h"
#include "platform/text_output.h"
#include "platform/wave_audio.h"
#include "station/wave_ring.h"

namespace anc {

class StationDriver {
 public:
  static constexpr int kEnterKey = 13;

  // The key code of a getch result: its low eight bits taken as signed, so
  // a failed read (-1) stays -1 and a character above 127 arrives negative.
  static std::int8_t keyCode(int getchResult) {
    return static_cast<std::int8_t>(static_cast<std::uint8_t>(getchResult & 0xFF));
  }

  // `start`: the ControlState the run begins with. The station always
  // begins with kInitialControl; the virtual room may try other starts.
  StationDriver(WaveAudio& audio, Keyboard& keyboard, TextOutput& out, const ControlState& start = kInitialControl)
      : ring_(audio), start_(start), keyboard_(keyboard), console_(out) {}
  StationDriver(const StationDriver&) = delete;
  StationDriver& operator=(const StationDriver&) = delete;

  // The whole run: start-up, the polling main loop, shut-down on Enter.
  // Returns 0, the program's exit status, whatever the devices did.
  int run();

  // Read-only views for observers on the station's thread (the virtual room
  // reports from inside kbhit, between two passes).
  const WaveRing& ring() const { return ring_; }
  const ControlState& control() const { return control_; }
  const BlockNlmsCanceller& canceller() const { return canceller_; }

 private:
  WaveRing ring_;
  ControlState start_;
  ControlState control_;
  BlockNlmsCanceller canceller_;
  Keyboard& keyboard_;
  ConsoleControl console_;
};

}  // namespace anc
