// Key scripts for the virtual room: "TIME:KEY,TIME:KEY,...", TIME in seconds
// of station time, KEY a printable character, a key name (space, enter, esc,
// up, down, left, right, home, end, pgup, pgdn, ins, del, f1..f12,
// alt+f1..alt+f12, alt+a..alt+z, alt+0..alt+9) or #N for a raw code (-128..255). Keys without a
// character become two codes, 0 and the PC extended code, as a keyboard
// delivers them. KEY*N presses the key N times at once ("0:n*8").
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/room/virtual_room.h"

namespace anc::sim {

// Codes of one key; throws std::invalid_argument for an unknown key.
std::vector<int> keyCodes(const std::string& key);

// Parses a whole script; throws std::invalid_argument naming the bad event.
std::vector<room::KeyEvent> parseKeyScript(const std::string& text);

// A readable name for one code ("z", "space", "enter", "#0", "#-23").
std::string codeName(int code);
// The name of a key without a character from its extended code ("up",
// "f6", "alt+f6"), or "#0+N" for one that has no name here.
std::string extendedName(int code);
// Codes as the keys that gave them, space-separated: "n n up x".
std::string describeCodes(const std::vector<int>& codes);
// The same keys with each run of one key counted: {"n*2", "up", "x"}.
std::vector<std::string> keyRuns(const std::vector<int>& codes);

// A mark on a picture of a run: presses that follow one another within
// kPressGapSeconds are one mark, at the first of them, labelled as a key
// script writes them ("n*8", "n*2 m"). Eight n pressed 0.3 s apart read
// "n*8", not four marks of two, however long the run of them lasts.
inline constexpr double kPressGapSeconds = 0.5;
struct PressMark {
  double time = 0.0;  // s, the first press
  std::string label;
  bool byAutopilot = false;  // the autopilot's keys, not the person's
  bool roomChange = false;   // no key: the room changed here
};
// presses: (station time in s, code), in time order.
std::vector<PressMark> pressMarks(const std::vector<std::pair<double, int>>& presses);

}  // namespace anc::sim
