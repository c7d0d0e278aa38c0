// The console keyboard back-end: key events as the Windows console delivers
// them, against the codes a PC console program gets from kbhit and getch.
// Run under Wine here; the second test writes input records into the
// program's own console input (CONIN$), as a person's keys arrive.
#include "platform/windows/console_keyboard.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace anc {
namespace {

KEY_EVENT_RECORD key(bool down, WORD vk, wchar_t ch, DWORD state = 0, WORD repeat = 1) {
  KEY_EVENT_RECORD k{};
  k.bKeyDown = down ? TRUE : FALSE;
  k.wRepeatCount = repeat;
  k.wVirtualKeyCode = vk;
  k.uChar.UnicodeChar = ch;
  k.dwControlKeyState = state;
  return k;
}

struct Row {
  const char* name;
  KEY_EVENT_RECORD event;
  int codePage;
  std::vector<int> codes;
};

TEST(ConsoleKeyboard, EachKeyEventGivesThePcConsolesCodes) {
  const Row rows[] = {
      {"z", key(true, 'Z', L'z'), 437, {'z'}},
      {"z_released", key(false, 'Z', L'z'), 437, {}},
      {"capital_z_with_caps_lock", key(true, 'Z', L'Z', CAPSLOCK_ON), 437, {'Z'}},
      {"shift_alone", key(true, VK_SHIFT, 0, SHIFT_PRESSED), 437, {}},
      {"ctrl_alone", key(true, VK_CONTROL, 0, LEFT_CTRL_PRESSED), 437, {}},
      {"alt_alone", key(true, VK_MENU, 0, LEFT_ALT_PRESSED), 437, {}},
      {"enter", key(true, VK_RETURN, L'\r'), 437, {13}},
      {"space", key(true, VK_SPACE, L' '), 437, {32}},
      {"up", key(true, VK_UP, 0, ENHANCED_KEY), 437, {0, 72}},
      {"left", key(true, VK_LEFT, 0, ENHANCED_KEY), 437, {0, 75}},
      {"page_down", key(true, VK_NEXT, 0, ENHANCED_KEY), 437, {0, 81}},
      {"delete", key(true, VK_DELETE, 0, ENHANCED_KEY), 437, {0, 83}},
      {"f1", key(true, VK_F1, 0), 437, {0, 59}},
      {"f10", key(true, VK_F10, 0), 437, {0, 68}},
      {"f11", key(true, VK_F11, 0), 437, {0, 133}},
      {"f12", key(true, VK_F12, 0), 437, {0, 134}},
      {"shift_f1", key(true, VK_F1, 0, SHIFT_PRESSED), 437, {0, 84}},
      {"ctrl_f1", key(true, VK_F1, 0, LEFT_CTRL_PRESSED), 437, {0, 94}},
      {"alt_f6_acts_as_m", key(true, VK_F6, 0, LEFT_ALT_PRESSED), 437, {0, 109}},
      {"alt_m", key(true, 'M', L'm', LEFT_ALT_PRESSED), 437, {0, 50}},
      {"alt_1", key(true, '1', L'1', LEFT_ALT_PRESSED), 437, {0, 120}},
      {"alt_space_gives_nothing", key(true, VK_SPACE, L' ', LEFT_ALT_PRESSED), 437, {}},
      {"altgr_types_its_character", key(true, 'Q', L'@', RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED), 437, {'@'}},
      {"e_acute_cp850", key(true, VK_OEM_7, 0x00E9), 850, {-126}},
      {"e_acute_cp437", key(true, VK_OEM_7, 0x00E9), 437, {-126}},
      {"e_acute_cp1252", key(true, VK_OEM_7, 0x00E9), 1252, {-23}},
      {"euro_not_in_cp437", key(true, 'E', 0x20AC, RIGHT_ALT_PRESSED | LEFT_CTRL_PRESSED), 437, {'?'}},
  };
  for (const Row& row : rows) {
    int out[2] = {-1, -1};
    const int n = ConsoleKeyboard::translate(&row.event, row.codePage, out);
    EXPECT_EQ(std::vector<int>(out, out + n), row.codes) << row.name;
  }
}

INPUT_RECORD keyRecord(const KEY_EVENT_RECORD& k) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent = k;
  return r;
}

TEST(ConsoleKeyboard, KbhitAndGetchOnTheConsolesOwnInput) {
  // Run without a console (from a service, or under Wine without a
  // terminal), the test makes one of its own.
  if (GetConsoleWindow() == nullptr) AllocConsole();
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(in, INVALID_HANDLE_VALUE) << "no console input";
  FlushConsoleInputBuffer(in);
  ConsoleKeyboard keyboard;
  ASSERT_TRUE(keyboard.hasConsole());
  EXPECT_EQ(keyboard.kbhit(), 0);

  std::vector<INPUT_RECORD> records;
  INPUT_RECORD mouse{};
  mouse.EventType = MOUSE_EVENT;
  INPUT_RECORD focus{};
  focus.EventType = FOCUS_EVENT;
  INPUT_RECORD size{};
  size.EventType = WINDOW_BUFFER_SIZE_EVENT;
  records.push_back(mouse);
  records.push_back(focus);
  records.push_back(keyRecord(key(true, VK_SHIFT, 0, SHIFT_PRESSED)));
  records.push_back(keyRecord(key(false, VK_SHIFT, 0)));
  records.push_back(size);
  records.push_back(keyRecord(key(true, 'Z', L'z')));
  records.push_back(keyRecord(key(false, 'Z', L'z')));
  records.push_back(keyRecord(key(true, VK_UP, 0, ENHANCED_KEY)));
  records.push_back(keyRecord(key(true, VK_F6, 0, LEFT_ALT_PRESSED)));
  records.push_back(keyRecord(key(true, 'X', L'x', 0, 3)));  // held: three presses
  records.push_back(keyRecord(key(true, VK_RETURN, L'\r')));
  records.push_back(mouse);
  DWORD written = 0;
  ASSERT_TRUE(WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written));
  ASSERT_EQ(written, records.size());

  // An empty console is looked at again a millisecond later: the keys
  // reach kbhit within that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (keyboard.kbhit() == 0 && std::chrono::steady_clock::now() < until) {
  }
  std::vector<int> codes;
  while (keyboard.kbhit() != 0) codes.push_back(keyboard.getch());
  EXPECT_EQ(codes, (std::vector<int>{'z', 0, 72, 0, 109, 'x', 'x', 'x', 13}));
  // The trailing mouse event was taken out of the way: nothing is left.
  DWORD left = 99;
  EXPECT_TRUE(GetNumberOfConsoleInputEvents(in, &left));
  EXPECT_EQ(left, 0U);
  CloseHandle(in);
}

}  // namespace
}  // namespace anc
