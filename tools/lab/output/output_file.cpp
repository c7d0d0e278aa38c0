#include "tools/lab/output/output_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace anc::output {

namespace {

namespace fs = std::filesystem;

// The file a chain of symbolic links ends at (it need not exist yet).
std::string followLinks(const std::string& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p.string();
    const fs::path to = fs::read_symlink(p, ec);
    if (ec) throw std::invalid_argument(path + ": cannot read the link: " + ec.message());
    p = to.is_absolute() ? to : p.parent_path() / to;
  }
  throw std::invalid_argument(path + ": too many levels of symbolic links");
}

#if defined(_WIN32)

std::string lastError() {
  char text[256] = {};
  const DWORD code = GetLastError();
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, text,
                     sizeof text, nullptr) == 0) {
    return "error " + std::to_string(code);
  }
  std::string s = text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s;
}

std::string syncPath(const std::string& path) {
  const HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError();
  const bool ok = FlushFileBuffers(h) != 0;
  const std::string e = ok ? std::string() : lastError();
  CloseHandle(h);
  return e;
}

#else

// The open descriptor a path names (/dev/stdout, /dev/stderr, /dev/fd/N,
// /proc/self/fd/N), or -1. Opened again by name, a pipe's link reads as a
// path that does not exist, and a file's is truncated.
int descriptorNamed(const std::string& path) {
  int fd = -1;
  if (path == "/dev/stdin") fd = 0;
  if (path == "/dev/stdout") fd = 1;
  if (path == "/dev/stderr") fd = 2;
  for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    const std::string digits = path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : std::string();
    if (!digits.empty() && digits.size() < 9 && digits.find_first_not_of("0123456789") == std::string::npos) {
      fd = std::stoi(digits);
    }
  }
  return fd >= 0 && ::fcntl(fd, F_GETFD) >= 0 ? fd : -1;
}

std::string syncPath(const std::string& path, int flags = O_RDONLY) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  return r == 0 ? std::string() : std::strerror(e);
}

#endif

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_.empty()) throw std::invalid_argument("an output file needs a name");
#if !defined(_WIN32)
  if (descriptorNamed(path_) < 0) target_ = followLinks(path_);
#else
  target_ = followLinks(path_);
#endif
#if defined(_WIN32)
  const DWORD attributes = GetFileAttributesA(target_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    throw std::invalid_argument(path_ + ": is a directory, not a file");
  }
  if (target_ == "NUL" || target_ == "CON" || target_.rfind("\\\\.\\", 0) == 0) {
    direct_ = true;  // a device: nothing to put in place, only to write to
    temp_ = path_;
    return;
  }
  // A name of its own beside the target, made only if it is new.
  for (unsigned attempt = 0;; ++attempt) {
    const std::string name =
        target_ + ".partial-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(attempt);
    const HANDLE h = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      temp_ = name;
      break;
    }
    if (GetLastError() != ERROR_FILE_EXISTS || attempt >= 100) {
      throw std::invalid_argument(path_ + ": cannot be written: " + lastError());
    }
  }
#else
  descriptor_ = descriptorNamed(path_);
  if (descriptor_ >= 0) {
    // Made whole in a file of its own, then copied to the descriptor.
    std::string name = (fs::temp_directory_path() / "anc-output-XXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) throw std::invalid_argument(path_ + ": cannot be written: " + std::strerror(errno));
    ::close(fd);
    temp_ = name;
    return;
  }
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw std::invalid_argument(path_ + ": is a directory, not a file");
    if (!S_ISREG(st.st_mode)) {
      // A FIFO or a device: nothing to put in place, only to write to.
      if (::access(target_.c_str(), W_OK) != 0) {
        throw std::invalid_argument(path_ + ": cannot be written: " + std::strerror(errno));
      }
      direct_ = true;
      temp_ = path_;
      return;
    }
  }
  std::vector<char> name(target_.begin(), target_.end());
  const char suffix[] = ".partial-XXXXXX";
  name.insert(name.end(), suffix, suffix + sizeof suffix);  // with the terminating 0
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw std::invalid_argument(path_ + ": cannot be written: " + std::strerror(errno));
  // mkstemp makes the file private; the finished one gets the usual mode.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(fd, 0666 & ~mask);
  ::close(fd);
  temp_ = name.data();
#endif
}

OutputFile::~OutputFile() {
  if (!committed_ && !direct_ && !temp_.empty()) std::remove(temp_.c_str());
}

std::string OutputFile::syncTemp() const {
  // On disk before it takes the old file's place: a crash leaves one or the other.
  if (const std::string e = syncPath(temp_); !e.empty()) {
    return path_ + ": cannot be written to disk: " + e + " (nothing was replaced)";
  }
  return {};
}

std::string OutputFile::moveIntoPlace() {
#if defined(_WIN32)
  if (MoveFileExA(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
    return path_ + ": cannot be put in place: " + lastError();
  }
  committed_ = true;
#else
  if (descriptor_ >= 0) {
    std::string e;
    std::FILE* in = std::fopen(temp_.c_str(), "rb");
    if (in == nullptr) e = std::strerror(errno);
    char buf[65536];
    for (std::size_t n; e.empty() && (n = std::fread(buf, 1, sizeof buf, in)) > 0;) {
      for (std::size_t done = 0; e.empty() && done < n;) {
        const ssize_t w = ::write(descriptor_, buf + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) e = std::strerror(errno);
        if (w > 0) done += static_cast<std::size_t>(w);
      }
    }
    if (in != nullptr) std::fclose(in);
    std::remove(temp_.c_str());
    committed_ = true;
    return e.empty() ? e : path_ + ": cannot be written: " + e;
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    return path_ + ": cannot be put in place: " + std::strerror(errno);
  }
  committed_ = true;
  const fs::path folder = fs::path(target_).parent_path();
  syncPath(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY);  // the rename itself
#endif
  return {};
}

std::string OutputFile::commit() {
  if (committed_ || direct_) {
    committed_ = true;
    return {};
  }
  if (std::string e = syncTemp(); !e.empty()) return e;
  return moveIntoPlace();
}

std::string commitTogether(const std::vector<OutputFile*>& files) {
  std::vector<OutputFile*> set;
  for (OutputFile* f : files) {
    if (f->committed_ || f->direct_) {
      f->committed_ = true;
    } else {
      set.push_back(f);
    }
  }
  for (const OutputFile* f : set) {
    if (std::string e = f->syncTemp(); !e.empty()) return e;
  }
  // The previous files, under a name beside their temporary one, until the
  // whole set is in place; "" where there was none.
  std::vector<std::string> previous(set.size());
  const auto dropPrevious = [&previous] {
    for (const std::string& p : previous) {
      std::error_code ignored;
      if (!p.empty()) fs::remove(p, ignored);
    }
  };
  for (std::size_t i = 0; i < set.size(); ++i) {
    std::error_code ec;
    if (!fs::is_regular_file(set[i]->target_, ec)) continue;
    previous[i] = set[i]->temp_ + ".previous";
    fs::create_hard_link(set[i]->target_, previous[i], ec);
    if (ec) {
      ec.clear();
      fs::copy_file(set[i]->target_, previous[i], ec);  // a filesystem without hard links
    }
    if (ec) {
      const std::string why = ec.message();
      fs::remove(previous[i], ec);
      previous[i].clear();
      dropPrevious();
      return set[i]->path_ + ": cannot keep the previous file until the others are in place: " + why +
             " (nothing was replaced)";
    }
  }
  for (std::size_t i = 0; i < set.size(); ++i) {
    std::string e = set[i]->moveIntoPlace();
    if (e.empty()) continue;
    std::string lost;
    for (std::size_t j = i; j-- > 0;) {
      std::error_code ec;
      if (previous[j].empty()) {
        fs::remove(set[j]->target_, ec);
      } else {
        fs::rename(previous[j], set[j]->target_, ec);
        if (!ec) previous[j].clear();
      }
      if (ec) lost += (lost.empty() ? "" : ", ") + set[j]->path_;
    }
    dropPrevious();
    if (lost.empty()) return e + " (nothing was replaced)";
    e.append("; the previous ").append(lost).append(" could not be put back: the set is mixed");
    return e;
  }
  dropPrevious();
  return {};
}

}  // namespace anc::output
