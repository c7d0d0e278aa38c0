#include "platform/terminal/escape_decoder.h"

namespace anc {

namespace {

constexpr unsigned char kEsc = 0x1B;

}  // namespace

// Function keys F1..F12 (index 1..12) with xterm modifier m (1 none, 2 Shift,
// 3 Alt, 5 Ctrl; combinations take the strongest of Alt, Ctrl, Shift).
int pcFunctionKey(int n, int modifier) {
  const int m = modifier - 1;  // bit 0 Shift, bit 1 Alt, bit 2 Ctrl
  if (n >= 1 && n <= 10) {
    if (m & 2) return 104 + n - 1;
    if (m & 4) return 94 + n - 1;
    if (m & 1) return 84 + n - 1;
    return 59 + n - 1;
  }
  if (n == 11 || n == 12) {
    const int base = (m & 2) ? 139 : (m & 4) ? 137 : (m & 1) ? 135 : 133;
    return base + (n - 11);
  }
  return -1;
}

// Cursor keys by final byte, with Ctrl and Alt variants as a PC gives them.
int pcCursorKey(unsigned char final, int modifier) {
  const int m = modifier - 1;
  struct Key {
    unsigned char final;
    int plain, ctrl, alt;
  };
  constexpr Key keys[] = {{'A', 72, 141, 152}, {'B', 80, 145, 160}, {'C', 77, 116, 157},
                          {'D', 75, 115, 155}, {'H', 71, 119, 151}, {'F', 79, 117, 159}};
  for (const Key& k : keys) {
    if (k.final == final) return (m & 2) ? k.alt : (m & 4) ? k.ctrl : k.plain;
  }
  return -1;
}

// VT220 "CSI n ~" keys.
int pcEditingKey(int n, int modifier) {
  const int m = modifier - 1;
  switch (n) {
    case 1: case 7: return (m & 4) ? 119 : (m & 2) ? 151 : 71;   // Home
    case 4: case 8: return (m & 4) ? 117 : (m & 2) ? 159 : 79;   // End
    case 2: return (m & 4) ? 146 : (m & 2) ? 162 : 82;           // Insert
    case 3: return (m & 4) ? 147 : (m & 2) ? 163 : 83;           // Delete
    case 5: return (m & 4) ? 132 : (m & 2) ? 153 : 73;           // Page Up
    case 6: return (m & 4) ? 118 : (m & 2) ? 161 : 81;           // Page Down
    case 11: case 12: case 13: case 14: case 15: return pcFunctionKey(n - 10, modifier);
    case 17: case 18: case 19: case 20: case 21: return pcFunctionKey(n - 11, modifier);
    case 23: case 24: return pcFunctionKey(n - 12, modifier);
    case 25: case 26: return pcFunctionKey(n - 22, 2);  // Shift+F3, F4 on VT220
    case 28: case 29: return pcFunctionKey(n - 23, 2);  // Shift+F5, F6
    case 31: case 32: case 33: case 34: return pcFunctionKey(n - 24, 2);  // Shift+F7..F10
    default: return -1;
  }
}


// Alt + a character key as the PC console gives it: 0 and then the key's
// Alt code (the scan code for letters and punctuation, 120-131 for the top
// row), the same with Shift held. -1: no Alt code, the console passes the
// Esc and the key on as two codes; 0: the key never reaches the program
// (Alt+Space opens the console window's menu).
int pcAltCode(unsigned char byte) {
  static constexpr const char* kRows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
  static constexpr int kRowStart[] = {16, 30, 44};
  unsigned char lower = byte;
  if (byte >= 'A' && byte <= 'Z') lower = static_cast<unsigned char>(byte - 'A' + 'a');
  for (int row = 0; row < 3; ++row) {
    for (int i = 0; kRows[row][i] != '\0'; ++i) {
      if (static_cast<unsigned char>(kRows[row][i]) == lower) return kRowStart[row] + i;
    }
  }
  // Top row and punctuation, unshifted and shifted (US layout).
  struct Key {
    unsigned char plain, shifted;
    int code;
  };
  static constexpr Key kKeys[] = {
      {'1', '!', 120}, {'2', '@', 121}, {'3', '#', 122}, {'4', '$', 123}, {'5', '%', 124}, {'6', '^', 125},
      {'7', '&', 126}, {'8', '*', 127}, {'9', '(', 128}, {'0', ')', 129}, {'-', '_', 130}, {'=', '+', 131},
      {'[', '{', 26},  {']', '}', 27},  {';', ':', 39},  {'\'', '"', 40}, {'`', '~', 41},  {'\\', '|', 43},
      {',', '<', 51},  {'.', '>', 52},  {'/', '?', 53}};
  for (const Key& k : kKeys) {
    if (byte == k.plain || byte == k.shifted) return k.code;
  }
  switch (byte) {
    case '\r': return 28;             // Alt+Enter
    case 0x7F: case 0x08: return 14;  // Alt+Backspace
    case ' ': return 0;
    default: return -1;
  }
}


void EscapeDecoder::emit(int code) {
  if (count_ == static_cast<int>(codes_.size())) return;  // a flood: drop rather than overwrite
  codes_[static_cast<std::size_t>((head_ + count_) % static_cast<int>(codes_.size()))] = code;
  ++count_;
}

int EscapeDecoder::nextCode() {
  if (count_ == 0) return -1;
  const int code = codes_[static_cast<std::size_t>(head_)];
  head_ = (head_ + 1) % static_cast<int>(codes_.size());
  --count_;
  return code;
}

void EscapeDecoder::fromLatin1(unsigned char byte) { emit(static_cast<int>(byte) - 256); }

void EscapeDecoder::ground(unsigned char byte) {
  if (byte == kEsc) {
    state_ = State::Escape;
    return;
  }
  if (byte < 0x80) {
    emit(byte);
    return;
  }
  // UTF-8 lead bytes; anything else is a Latin-1 character.
  if (byte >= 0xC2 && byte <= 0xDF) {
    utf8Needed_ = 1;
    codePoint_ = byte & 0x1FU;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    utf8Needed_ = 2;
    codePoint_ = byte & 0x0FU;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    utf8Needed_ = 3;
    codePoint_ = byte & 0x07U;
  } else {
    fromLatin1(byte);
    return;
  }
  utf8Bytes_[0] = byte;
  utf8Count_ = 1;
  state_ = State::Utf8;
}

void EscapeDecoder::finishCsi(unsigned char final) {
  const int modifier = paramCount_ >= 2 ? params_[1] : 1;
  int code = -1;
  if (final == '~') {
    code = pcEditingKey(paramCount_ >= 1 ? params_[0] : 0, modifier);
  } else if (final >= 'P' && final <= 'S') {
    code = pcFunctionKey(final - 'P' + 1, modifier);  // xterm: CSI 1;m P..S
  } else {
    code = pcCursorKey(final, modifier);
  }
  if (code >= 0) emitExtended(code);
  state_ = State::Ground;
}

void EscapeDecoder::feed(unsigned char byte) {
  switch (state_) {
    case State::Ground:
      ground(byte);
      return;

    case State::Escape:
      if (byte == '[') {
        state_ = State::Csi;
        params_[0] = params_[1] = 0;
        paramCount_ = 0;
        paramStarted_ = false;
        paramBytes_ = 0;
      } else if (byte == 'O') {
        state_ = State::Ss3;
      } else if (byte == kEsc) {
        emit(27);  // the first Esc stood alone; the second may begin a sequence
      } else if (const int alt = pcAltCode(byte); alt >= 0) {
        // Esc then a character key: Alt+key on most terminals.
        if (alt > 0) emitExtended(alt);
        state_ = State::Ground;
      } else {
        emit(27);
        state_ = State::Ground;
        ground(byte);
      }
      return;

    case State::Ss3: {
      // SS3: F1-F4 as P..S, cursor keys in application mode.
      const int code = (byte >= 'P' && byte <= 'S') ? pcFunctionKey(byte - 'P' + 1, 1) : pcCursorKey(byte, 1);
      if (code >= 0) emitExtended(code);
      state_ = State::Ground;
      return;
    }

    case State::LinuxFunction:
      // Linux console: ESC [ [ A..E are F1..F5.
      if (byte >= 'A' && byte <= 'E') emitExtended(pcFunctionKey(byte - 'A' + 1, 1));
      state_ = State::Ground;
      return;

    case State::Csi:
      if (byte == '[' && paramBytes_ == 0) {
        state_ = State::LinuxFunction;
        return;
      }
      if (byte >= '0' && byte <= '9') {
        if (!paramStarted_) {
          paramStarted_ = true;
          if (paramCount_ < 2) ++paramCount_;
        }
        int& p = params_[paramCount_ - 1];
        if (p < 1000) p = p * 10 + (byte - '0');
        ++paramBytes_;
      } else if (byte == ';') {
        if (!paramStarted_ && paramCount_ < 2) ++paramCount_;  // an empty parameter
        paramStarted_ = false;
        ++paramBytes_;
      } else if (byte >= 0x20 && byte <= 0x3F) {
        ++paramBytes_;  // other parameter or intermediate bytes: ignored
      } else if (byte >= 0x40 && byte <= 0x7E) {
        finishCsi(byte);
        return;
      } else {
        // Not part of a sequence: drop what was read and start afresh.
        state_ = State::Ground;
        feed(byte);
        return;
      }
      if (paramBytes_ > 32) state_ = State::Ground;  // runaway sequence
      return;

    case State::Utf8:
      if ((byte & 0xC0) != 0x80) {
        // Broken sequence: its bytes were Latin-1 after all.
        for (int i = 0; i < utf8Count_; ++i) fromLatin1(utf8Bytes_[static_cast<std::size_t>(i)]);
        state_ = State::Ground;
        feed(byte);
        return;
      }
      utf8Bytes_[static_cast<std::size_t>(utf8Count_++)] = byte;
      codePoint_ = (codePoint_ << 6) | (byte & 0x3FU);
      if (--utf8Needed_ == 0) {
        if (codePoint_ >= 0x80 && codePoint_ <= 0xFF) {
          fromLatin1(static_cast<unsigned char>(codePoint_));
        } else {
          emit('?');
        }
        state_ = State::Ground;
      }
      return;
  }
}

void EscapeDecoder::expire() {
  switch (state_) {
    case State::Escape:
      emit(27);
      break;
    case State::Csi:
      if (paramBytes_ == 0) emitExtended(pcAltCode('['));  // Esc [ and nothing more: Alt+[
      break;
    case State::Ss3:
      emitExtended(pcAltCode('O'));  // Esc O and nothing more: Alt+O
      break;
    case State::Utf8:
      for (int i = 0; i < utf8Count_; ++i) fromLatin1(utf8Bytes_[static_cast<std::size_t>(i)]);
      break;
    default:
      break;  // a cut-off sequence gives nothing
  }
  state_ = State::Ground;
}

}  // namespace anc
