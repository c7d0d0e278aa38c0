// send-keys.exe: types keys into the console of a running program, as a
// person at its keyboard would: attaches to the console of the process
// named (anc-station.exe by default) and writes key records into its input.
//   send-keys.exe [--to NAME.exe] KEYS...   each KEYS a string of characters,
//                                           or enter, up, f12, alt+f6, ctrl+c
// Wine gives a console program no keys from its terminal while the program
// only polls, so the tests bring them this way.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

DWORD findProcess(const wchar_t* name) {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  DWORD pid = 0;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (_wcsicmp(e.szExeFile, name) == 0) pid = e.th32ProcessID;
  }
  CloseHandle(snap);
  return pid;
}

INPUT_RECORD keyEvent(bool down, WORD vk, wchar_t ch, DWORD state) {
  INPUT_RECORD r{};
  r.EventType = KEY_EVENT;
  r.Event.KeyEvent.bKeyDown = down ? TRUE : FALSE;
  r.Event.KeyEvent.wRepeatCount = 1;
  r.Event.KeyEvent.wVirtualKeyCode = vk;
  r.Event.KeyEvent.uChar.UnicodeChar = ch;
  r.Event.KeyEvent.dwControlKeyState = state;
  return r;
}

void press(std::vector<INPUT_RECORD>& out, WORD vk, wchar_t ch, DWORD state = 0) {
  out.push_back(keyEvent(true, vk, ch, state));
  out.push_back(keyEvent(false, vk, ch, state));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* target = L"anc-station.exe";
  int first = 1;
  if (argc > 2 && std::wcscmp(argv[1], L"--to") == 0) {
    target = argv[2];
    first = 3;
  }
  DWORD pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    pid = findProcess(target);
    if (pid == 0) Sleep(50);
  }
  if (pid == 0) {
    std::fprintf(stderr, "send-keys: no process %ls\n", target);
    return 1;
  }
  FreeConsole();
  if (!AttachConsole(pid)) {
    std::fprintf(stderr, "send-keys: cannot attach to the console of %lu (error %lu)\n", pid, GetLastError());
    return 1;
  }
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "send-keys: cannot open the console input of %lu (error %lu)\n", pid, GetLastError());
    return 1;
  }
  for (int a = first; a < argc; ++a) {
    const std::wstring k = argv[a];
    std::vector<INPUT_RECORD> records;
    if (k == L"ctrl+c") {
      SetConsoleCtrlHandler(nullptr, TRUE);  // not for this helper itself
      GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
      continue;
    }
    if (k == L"enter") {
      press(records, VK_RETURN, L'\r');
    } else if (k == L"up") {
      press(records, VK_UP, 0, ENHANCED_KEY);
    } else if (k == L"f12") {
      press(records, VK_F12, 0);
    } else if (k == L"alt+f6") {
      press(records, VK_F6, 0, LEFT_ALT_PRESSED);
    } else {
      for (wchar_t c : k) press(records, static_cast<WORD>(VkKeyScanW(c) & 0xFF), c);
    }
    DWORD written = 0;
    if (!WriteConsoleInputW(in, records.data(), static_cast<DWORD>(records.size()), &written)) {
      std::fprintf(stderr, "send-keys: cannot write into the console input (error %lu)\n", GetLastError());
      return 1;
    }
  }
  return 0;
}
