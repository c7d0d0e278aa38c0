#include "platform/windows/console_keyboard.h"

#include <windows.h>

#include <chrono>
#include <cstdint>

#include "platform/terminal/escape_decoder.h"

namespace anc {

namespace {

// xterm's modifier number from the console's key state: 1 plain, +1 Shift,
// +2 Alt, +4 Ctrl.
int modifierOf(DWORD state) {
  int m = 1;
  if ((state & SHIFT_PRESSED) != 0) m += 1;
  if ((state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0) m += 2;
  if ((state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0) m += 4;
  return m;
}

// The PC extended code of a key without a character, or -1.
int extendedCode(WORD vk, int modifier) {
  if (vk >= VK_F1 && vk <= VK_F12) return pcFunctionKey(vk - VK_F1 + 1, modifier);
  switch (vk) {
    case VK_UP: return pcCursorKey('A', modifier);
    case VK_DOWN: return pcCursorKey('B', modifier);
    case VK_RIGHT: return pcCursorKey('C', modifier);
    case VK_LEFT: return pcCursorKey('D', modifier);
    case VK_HOME: return pcCursorKey('H', modifier);
    case VK_END: return pcCursorKey('F', modifier);
    case VK_INSERT: return pcEditingKey(2, modifier);
    case VK_DELETE: return pcEditingKey(3, modifier);
    case VK_PRIOR: return pcEditingKey(5, modifier);
    case VK_NEXT: return pcEditingKey(6, modifier);
    default: return -1;
  }
}

bool modifierAlone(WORD vk) {
  switch (vk) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
    case VK_LWIN: case VK_RWIN: case VK_APPS: case VK_LSHIFT: case VK_RSHIFT: case VK_LCONTROL:
    case VK_RCONTROL: case VK_LMENU: case VK_RMENU:
      return true;
    default:
      return false;
  }
}

}  // namespace

int ConsoleKeyboard::translate(const void* record, int codePage, int* out) {
  const auto& key = *static_cast<const KEY_EVENT_RECORD*>(record);
  if (!key.bKeyDown || modifierAlone(key.wVirtualKeyCode)) return 0;
  const DWORD state = key.dwControlKeyState;
  const bool alt = (state & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)) != 0;
  const bool ctrl = (state & (LEFT_CTRL_PRESSED | RIGHT_CTRL_PRESSED)) != 0;
  const wchar_t ch = key.uChar.UnicodeChar;
  // Keys without a character first: the arrows and the like carry no
  // character, and Delete may carry 0x7F on some consoles.
  const int modifier = modifierOf(state);
  if (const int code = extendedCode(key.wVirtualKeyCode, modifier); code >= 0) {
    out[0] = 0;
    out[1] = code;
    return 2;
  }
  // Alt with a character key (not AltGr, which is Ctrl+Alt and types a character).
  if (alt && !ctrl && ch > 0 && ch < 128) {
    const int code = pcAltCode(static_cast<unsigned char>(ch));
    if (code == 0) return 0;  // Alt+Space
    if (code > 0) {
      out[0] = 0;
      out[1] = code;
      return 2;
    }
  }
  if (ch == 0) return 0;
  if (ch < 128) {
    out[0] = ch;
    return 1;
  }
  // The character in the console's input code page, as the C runtime's getch gives it.
  char bytes[4] = {};
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(static_cast<UINT>(codePage), 0, &ch, 1, bytes, sizeof bytes, nullptr,
                                    codePage == CP_UTF8 ? nullptr : &lossy);
  out[0] = n == 1 && !lossy ? static_cast<int>(static_cast<std::int8_t>(bytes[0])) : '?';
  return 1;
}

ConsoleKeyboard::ConsoleKeyboard() {
  const HANDLE h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) input_ = h;
}

ConsoleKeyboard::~ConsoleKeyboard() {
  if (input_ != nullptr) CloseHandle(static_cast<HANDLE>(input_));
}

int ConsoleKeyboard::kbhit() {
  if (count_ > 0) return 1;
  if (input_ == nullptr) return 0;
  // Every look is a request to the console's host (conhost, or Wine's
  // server), and the station asks in every pass of its loop: an empty
  // console is looked at again a millisecond later, not thousands of times
  // in it, so that the host leaves the machine to the sound.
  const auto now = std::chrono::steady_clock::now();
  if (now < nextLook_) return 0;
  const auto h = static_cast<HANDLE>(input_);
  // Events that give no code are taken out of the way; the first that does
  // stays for getch.
  for (;;) {
    INPUT_RECORD r{};
    DWORD n = 0;
    if (!PeekConsoleInputW(h, &r, 1, &n) || n == 0) {
      nextLook_ = now + kQuietLook;
      return 0;
    }
    if (r.EventType == KEY_EVENT) {
      int codes[2];
      if (translate(&r.Event.KeyEvent, static_cast<int>(GetConsoleCP()), codes) > 0) return 1;
    }
    if (!ReadConsoleInputW(h, &r, 1, &n)) return 0;
  }
}

int ConsoleKeyboard::getch() {
  if (count_ == 0) {
    if (input_ == nullptr) return -1;
    const auto h = static_cast<HANDLE>(input_);
    while (count_ == 0) {
      INPUT_RECORD r{};
      DWORD n = 0;
      if (!ReadConsoleInputW(h, &r, 1, &n) || n == 0) return -1;
      if (r.EventType != KEY_EVENT) continue;
      int codes[2];
      const int got = translate(&r.Event.KeyEvent, static_cast<int>(GetConsoleCP()), codes);
      // A held key repeats: each repeat is a press.
      const int repeats = got > 0 ? std::max<int>(1, r.Event.KeyEvent.wRepeatCount) : 0;
      for (int k = 0; k < repeats && count_ + got <= static_cast<int>(pending_.size()); ++k) {
        for (int i = 0; i < got; ++i) {
          pending_[static_cast<std::size_t>((head_ + count_) % static_cast<int>(pending_.size()))] = codes[i];
          ++count_;
        }
      }
    }
  }
  const int code = pending_[static_cast<std::size_t>(head_)];
  head_ = (head_ + 1) % static_cast<int>(pending_.size());
  --count_;
  return code;
}

}  // namespace anc
