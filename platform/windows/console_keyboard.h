// ConsoleKeyboard: kbhit and getch on the Windows console's own input
// (CONIN$, not standard input), with the codes of a PC console:
//  - only key presses count; key releases, Shift, Ctrl, Alt, the lock keys
//    and the Windows keys pressed alone, and mouse, focus, window-size and
//    menu events never do, and getch discards them;
//  - a character key gives its code in the console's input code page, a
//    character above 127 as a negative 8-bit value (e-acute under code page
//    850: 0x82, so -126); Enter gives 13;
//  - a key without a character gives 0 and then the PC extended code (Up 72,
//    F1 59, F12 134, Alt+F6 109, ...), and kbhit reports that second code;
//  - Alt+letter, digit or punctuation gives 0 and the key's Alt code (Alt+M:
//    0, 50); Alt+Space gives nothing (the console opens its window menu);
//  - getch gives -1 when the console input cannot be read;
//  - a key reaches kbhit at most a millisecond after it was pressed.
// The system's console API is reached only from the .cpp.
#pragma once

#include <array>
#include <chrono>

#include "platform/keyboard.h"

namespace anc {

class ConsoleKeyboard final : public Keyboard {
 public:
  ConsoleKeyboard();
  ~ConsoleKeyboard() override;
  ConsoleKeyboard(const ConsoleKeyboard&) = delete;
  ConsoleKeyboard& operator=(const ConsoleKeyboard&) = delete;

  bool hasConsole() const { return input_ != nullptr; }

  int kbhit() override;
  int getch() override;

  // The codes of one key event: PC codes as described above; for tests.
  // Returns how many codes it wrote into out (at most 2).
  static int translate(const void* keyEventRecord, int codePage, int* out);

 private:
  static constexpr std::chrono::microseconds kQuietLook{1000};

  void* input_ = nullptr;  // CONIN$
  std::chrono::steady_clock::time_point nextLook_{};  // an empty console is not asked again before
  std::array<int, 64> pending_{};
  int head_ = 0;
  int count_ = 0;
};

}  // namespace anc
