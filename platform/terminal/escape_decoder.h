// EscapeDecoder: turns the bytes a POSIX terminal sends into the key codes
// a PC console keyboard delivers.
//
//  - A character key gives its code; Enter (CR) gives 13.
//  - A key without a character gives 0 and then its PC extended code:
//    Up 72, Down 80, Left 75, Right 77, Home 71, End 79, Page Up 73,
//    Page Down 81, Insert 82, Delete 83, F1-F10 59-68, F11 133, F12 134;
//    Shift+F1-F10 84-93, Ctrl+F1-F10 94-103, Alt+F1-F10 104-113 (Alt+F6 is
//    109); Shift/Ctrl/Alt+F11 135/137/139, +F12 136/138/140. xterm, VT220,
//    rxvt and Linux-console sequences are understood; other well-formed
//    sequences are swallowed whole.
//  - Alt+letter, Alt+digit and Alt+punctuation (Esc then the key) give 0
//    and then the key's PC Alt code (Alt+M: 0, 50; Alt+1: 0, 120), so no
//    Alt chord runs the command of its letter; Alt+Space gives nothing, as
//    on the PC console, where it opens the window's menu.
//  - A lone Esc gives 27, once the terminal has sent nothing more for a
//    moment (the caller calls expire()).
//  - UTF-8 characters U+0080..U+00FF give their Latin-1 byte as a negative
//    8-bit value (e-acute: -23); any other non-ASCII character gives '?'
//    (63), as a console does for a character outside its code page. A byte
//    that is not valid UTF-8 is taken as a Latin-1 character.
//
// Bytes may arrive split at any point. Fixed capacity; allocates nothing.
#pragma once

#include <array>
#include <cstdint>

namespace anc {

// PC extended codes, with xterm's modifier numbering (1 plain, +1 Shift,
// +2 Alt, +4 Ctrl): F1..F12 (n 1..12); the cursor keys by their xterm final
// letter (A up, B down, C right, D left, H home, F end); the editing keys by
// their VT220 number (2 Insert, 3 Delete, 5 Page Up, 6 Page Down). -1: none.
int pcFunctionKey(int n, int modifier);
int pcCursorKey(unsigned char final, int modifier);
int pcEditingKey(int n, int modifier);

// The PC console's Alt code of a character key (Alt+M: 50, Alt+1: 120);
// -1 for a key without one, 0 for Alt+Space, which no program receives.
int pcAltCode(unsigned char key);

class EscapeDecoder {
 public:
  // Feeds one byte.
  void feed(unsigned char byte);
  // The terminal has been quiet: whatever is half-read is settled (a lone
  // Esc becomes 27, a cut-off sequence is dropped).
  void expire();
  // True while a sequence is half-read and expire() may change the outcome.
  bool pending() const { return state_ != State::Ground; }

  bool hasCode() const { return count_ > 0; }
  // Bytes that may be fed before the codes are drained without dropping
  // any: one byte yields at most kMaxCodesPerByte codes.
  int room() const { return (static_cast<int>(codes_.size()) - count_) / kMaxCodesPerByte; }
  int nextCode();  // -1 when none

 private:
  // A broken UTF-8 sequence gives back its three bytes plus the new one.
  static constexpr int kMaxCodesPerByte = 4;

  enum class State { Ground, Escape, Csi, Ss3, LinuxFunction, Utf8 };

  void emit(int code);
  void emitExtended(int code) {
    emit(0);
    emit(code);
  }
  void finishCsi(unsigned char final);
  void fromLatin1(unsigned char byte);
  void ground(unsigned char byte);

  State state_ = State::Ground;
  // CSI parameters: up to two numbers.
  int params_[2] = {0, 0};
  int paramCount_ = 0;
  bool paramStarted_ = false;
  int paramBytes_ = 0;
  // UTF-8 state.
  std::uint32_t codePoint_ = 0;
  int utf8Needed_ = 0;
  std::array<unsigned char, 4> utf8Bytes_{};
  int utf8Count_ = 0;

  std::array<int, 64> codes_{};
  int head_ = 0;
  int count_ = 0;
};

}  // namespace anc
