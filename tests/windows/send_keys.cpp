// send-keys.exe: types keys into the console of a running program, as a
// person at its keyboard would: attaches to the console of the process
// named (anc-station.exe by default) and writes key records into its input.
//   send-keys.exe [--to NAME.exe] KEYS...   each KEYS a string of characters,
//                                           or enter, up, f12, alt+f6, ctrl+c
//   send-keys.exe [--to NAME.exe] --lines   the same for each line of standard
//                                           input (its KEYS apart by tabs),
//                                           answering "ok" or why not
// Wine gives a console program no keys from its terminal while the program
// only polls, so the tests bring them this way. With --lines one helper,
// started before the station, types every key of a test: a Wine process
// started beside a station on a small machine takes the cores from it.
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

// The console input of the process named, attached to; nullptr with why on
// standard error.
HANDLE attach(const wchar_t* target) {
  DWORD pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    pid = findProcess(target);
    if (pid == 0) Sleep(50);
  }
  if (pid == 0) {
    std::fprintf(stderr, "send-keys: no process %ls\n", target);
    return nullptr;
  }
  FreeConsole();
  if (!AttachConsole(pid)) {
    std::fprintf(stderr, "send-keys: cannot attach to the console of %lu (error %lu)\n", pid, GetLastError());
    return nullptr;
  }
  const HANDLE in = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "send-keys: cannot open the console input of %lu (error %lu)\n", pid, GetLastError());
    return nullptr;
  }
  return in;
}

bool type(HANDLE in, const std::vector<std::wstring>& keys) {
  for (const std::wstring& k : keys) {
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
      return false;
    }
  }
  return true;
}

// --lines: attaches to the process of that name for each line and leaves
// its console after it, so that a station ending (and closing its console)
// takes nothing of this helper with it.
int typeLines(const wchar_t* target) {
  char line[4096];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (line[0] == '\n') {  // an empty line: the test asks whether the helper is up
      std::printf("ok\n");
      std::fflush(stdout);
      continue;
    }
    std::vector<std::wstring> keys(1);
    for (const char* c = line; *c != '\0' && *c != '\n'; ++c) {
      if (*c == '\t') {
        keys.emplace_back();
      } else {
        keys.back() += static_cast<wchar_t>(static_cast<unsigned char>(*c));
      }
    }
    const HANDLE in = attach(target);
    const bool ok = in != nullptr && type(in, keys);
    if (in != nullptr) CloseHandle(in);
    FreeConsole();
    std::printf(ok ? "ok\n" : "failed\n");
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const wchar_t* target = L"anc-station.exe";
  int first = 1;
  if (argc > 2 && std::wcscmp(argv[1], L"--to") == 0) {
    target = argv[2];
    first = 3;
  }
  if (argc == first + 1 && std::wcscmp(argv[first], L"--lines") == 0) return typeLines(target);
  const HANDLE in = attach(target);
  if (in == nullptr) return 1;
  return type(in, std::vector<std::wstring>(argv + first, argv + argc)) ? 0 : 1;
}
