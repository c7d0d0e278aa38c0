// Keyboard: console key polling, read from the console's own input device.
//
// Contract every back-end keeps:
//  - kbhit() returns at once, never waits and removes nothing; non-zero when
//    a key code can be read without waiting (including the pending second
//    code of a key without a character).
//  - getch() returns one key code per call, without echo. A character key
//    yields its code (Enter 13); a character above 127 arrives as a negative
//    8-bit value. A key without a character yields 0, and the next call its
//    conventional PC extended code (Up 72, Left 75, Right 77, Down 80,
//    F1 59, Alt+F6 109). Returns -1 when the input cannot be read.
//  - Neither leaves the console's input mode changed for other programs.
// Both are called from the station's one thread only.
#pragma once

namespace anc {

class Keyboard {
 public:
  virtual ~Keyboard() = default;
  virtual int kbhit() = 0;
  virtual int getch() = 0;
};

}  // namespace anc
