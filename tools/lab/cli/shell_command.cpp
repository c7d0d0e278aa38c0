#include "tools/lab/cli/shell_command.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace anc::cli {

namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
constexpr char kPathSeparator = ';';
constexpr const char* kExecutableSuffix = ".exe";
#else
constexpr char kPathSeparator = ':';
constexpr const char* kExecutableSuffix = "";
#endif

bool plainIn(const std::string& text, const char* others) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (std::isalnum(u) == 0 && std::string(others).find(c) == std::string::npos)) return false;
  }
  return true;
}

// What the shell would run for `file` in `folder`: a regular file, and on
// POSIX one it may execute (sh passes over the others).
bool runnable(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return false;
#if defined(_WIN32)
  return true;
#else
  return ::access(file.c_str(), X_OK) == 0;
#endif
}

bool sameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

}  // namespace

std::string ownFolder() {
#if defined(_WIN32)
  char exe[MAX_PATH] = {};
  const DWORD n = GetModuleFileNameA(nullptr, exe, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  return fs::path(std::string(exe, n)).parent_path().string();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
#endif
}

std::string quoteForPosixShell(const std::string& text) {
  if (plainIn(text, "_@%+=:,./-")) return text;
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted.append("'\\''");
    } else {
      quoted.push_back(c);
    }
  }
  return quoted + "'";
}

std::string quoteForCmd(const std::string& text) {
  if (plainIn(text, "_.:\\/+-")) return text;
  // Backslashes are literal to the C runtime except before a quote, where
  // 2n of them stand for n: the ones before each quote written here double.
  std::string quoted = "\"";
  std::size_t backslashes = 0;
  for (const char c : text) {
    if (c == '\\') {
      ++backslashes;
      quoted += c;
      continue;
    }
    if (c == '"') quoted.append(backslashes + 1, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes, '\\');
  return quoted + "\"";
}

std::string quoteForShell(const std::string& text) {
#if defined(_WIN32)
  return quoteForCmd(text);
#else
  return quoteForPosixShell(text);
#endif
}

std::string siblingCommand(const std::string& program, const std::string& folder, const std::string& path) {
  const std::string file = program + kExecutableSuffix;
  const fs::path copy = fs::path(folder) / file;
  if (folder.empty() || !runnable(copy)) return quoteForShell(file);
  // Only absolute entries count: a relative one (an empty entry is the
  // current folder) finds another file, or none, after a cd.
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find(kPathSeparator, at);
    if (end == std::string::npos) end = path.size();
    std::string entry = path.substr(at, end - at);
    at = end + 1;
#if defined(_WIN32)
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') entry = entry.substr(1, entry.size() - 2);
#endif
    if (entry.empty() || !fs::path(entry).is_absolute()) continue;
    const fs::path found = fs::path(entry) / file;
    if (!runnable(found)) continue;
    if (sameFile(found, copy)) return quoteForShell(file);
    break;  // another copy comes first
  }
  std::error_code ec;
  const fs::path absolute = fs::absolute(copy, ec);
  return quoteForShell((ec ? copy : absolute.lexically_normal()).string());
}

std::string siblingCommand(const std::string& program) {
  const std::string folder = ownFolder();
  const char* path = std::getenv("PATH");
#if defined(_WIN32)
  // cmd.exe looks in the current folder before the PATH: another copy
  // there would run instead of this one.
  std::error_code ec;
  const fs::path here = fs::current_path(ec) / (program + kExecutableSuffix);
  if (!folder.empty() && !ec && runnable(here) && !sameFile(here, fs::path(folder) / (program + kExecutableSuffix))) {
    return siblingCommand(program, folder, "");
  }
#endif
  return siblingCommand(program, folder, path == nullptr ? "" : path);
}

std::string commandLine(const std::string& command, const std::vector<std::string>& args) {
  std::string line = command;
  for (const std::string& a : args) line.append(" ").append(quoteForShell(a));
  return line;
}

}  // namespace anc::cli
