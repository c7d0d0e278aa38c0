// Opening a file the lab reads without waiting on it. A FIFO given as a
// file would block its open until some writer came, and a device would
// read for ever: the file is opened without blocking and refused, before
// anything is read, unless it is a regular file.
#pragma once

#if defined(_WIN32)
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace anc::cli {

inline std::string notRegularFile(const std::string& path, const char* what) {
  return path + ": not a regular file (a device, a pipe or a socket), not " + what;
}

// PATH missing, a dangling link or a folder, as a person reads it ("what"
// names the file wanted); empty when it is none of these.
inline std::string whyNoFileThere(const std::string& path, const char* what) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    return path + (fs::is_symlink(fs::symlink_status(path, ec)) ? ": a link to nothing (no such file)" : ": no such file");
  }
  if (fs::is_directory(st)) return path + ": is a folder, not " + what;
  return "";
}

// Why PATH cannot be opened at all: missing, a folder, a dangling link, no
// permission. Empty when it can.
inline std::string whyNotOpenable(const std::string& path, int openErrno) {
  if (std::string why = whyNoFileThere(path, "a file"); !why.empty()) return why;
  return path + ": cannot be read (" +
         (openErrno == EACCES ? std::string("no permission to read it") : std::generic_category().message(openErrno)) +
         ")";
}

#if !defined(_WIN32)
// A descriptor open for reading on PATH, a regular file, or -1 with `why`
// saying what it is instead ("what" names what the caller wanted).
inline int openRegularFile(const std::string& path, const char* what, std::string& why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    why = whyNotOpenable(path, errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = S_ISDIR(st.st_mode) ? path + ": is a folder, not " + what : notRegularFile(path, what);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}
#endif

// Whether PATH is a regular file that can be opened, checked without
// waiting on it; false with `why` saying what it is instead. For a file
// read as a stream after the check.
inline bool isRegularFile(const std::string& path, const char* what, std::string& why) {
#if defined(_WIN32)
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (!fs::exists(st)) {
    why = whyNotOpenable(path, ENOENT);
    return false;
  }
  if (!fs::is_regular_file(st)) {
    why = fs::is_directory(st) ? path + ": is a folder, not " + what : notRegularFile(path, what);
    return false;
  }
  return true;
#else
  const int fd = openRegularFile(path, what, why);
  if (fd < 0) return false;
  ::close(fd);
  return true;
#endif
}

// The whole of a text file the lab reads (keys.csv, summary.txt, loop.txt),
// or false with `why` saying what is wrong with it.
inline bool readTextFile(const std::string& path, std::string& text, std::string& why) {
  text.clear();
#if defined(_WIN32)
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (fs::exists(st) && !fs::is_directory(st) && !fs::is_regular_file(st)) {
    why = notRegularFile(path, "a text file");
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    why = whyNotOpenable(path, errno);
    return false;
  }
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    why = path + ": cannot be read";
    return false;
  }
  return true;
#else
  const int fd = openRegularFile(path, "a text file", why);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = whyNotOpenable(path, errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
#endif
}

}  // namespace anc::cli
