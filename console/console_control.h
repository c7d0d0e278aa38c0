// ConsoleControl: the operator console. Prints the start menu once, and for
// every key code the key menu followed, for a command key, by the change to
// ControlState and its one-line status message.
//
// Holds no state of its own; writes only through TextOutput, one call per
// text, at most six calls per key. Allocates nothing.
#pragma once

#include <cstdint>

#include "common/control_state.h"
#include "platform/text_output.h"

namespace anc {

class ConsoleControl {
 public:
  static constexpr double kFreqStep = 50.0;
  static constexpr double kFreqMin = 50.0;
  static constexpr double kFreqMax = 3950.0;
  static constexpr double kStepUpMul = 10.0;
  static constexpr double kStepUpDiv = 9.0;
  static constexpr double kStepDown = 0.9;

  // The step after `presses` presses of n from `step`: one multiply by
  // kStepDown a press, as handleKey does it, so that a step predicted for n
  // presses is to the last bit the one the station then runs with
  // (0.9^n computed at once differs in the last bits).
  static constexpr double steppedDown(double step, int presses) {
    for (int i = 0; i < presses; ++i) step *= kStepDown;
    return step;
  }

  // Command key codes; nothing is case-folded.
  static constexpr std::int8_t kKeySpace = 32;
  static constexpr std::int8_t kKeyFreqDown = 'z';
  static constexpr std::int8_t kKeyFreqUp = 'x';
  static constexpr std::int8_t kKeyStepUp = 'm';
  static constexpr std::int8_t kKeyStepDown = 'n';
  static constexpr std::int8_t kKeyUpdateFix = 'j';
  static constexpr std::int8_t kKeyReverse = 'r';
  static constexpr std::int8_t kKeyEnter = 13;

  explicit ConsoleControl(TextOutput& out) : out_(out) {}

  // Once at start-up: an empty line, six menu lines, an empty line.
  void printStartMenu();

  // For every key code read, Enter included: the key menu, then at most one
  // command (space, z, x always; m, n, j, r only while ancOff is 0).
  void handleKey(std::int8_t code, ControlState& control);

 private:
  TextOutput& out_;
};

}  // namespace anc
