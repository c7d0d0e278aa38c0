#include "tools/sim/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace anc::sim {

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

std::string syncPath(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  return r == 0 ? std::string() : std::strerror(e);
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  if (path_.empty()) throw std::invalid_argument("an output file needs a name");
  target_ = followLinks(path_);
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
}

OutputFile::~OutputFile() {
  if (!committed_ && !direct_ && !temp_.empty()) ::unlink(temp_.c_str());
}

std::string OutputFile::commit() {
  if (committed_ || direct_) {
    committed_ = true;
    return {};
  }
  // On disk before it takes the old file's place: a crash leaves one or the other.
  if (const std::string e = syncPath(temp_, O_RDONLY); !e.empty()) {
    return path_ + ": cannot be written to disk: " + e + " (nothing was replaced)";
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    return path_ + ": cannot be put in place: " + std::strerror(errno);
  }
  committed_ = true;
  const fs::path folder = fs::path(target_).parent_path();
  syncPath(folder.empty() ? "." : folder.string(), O_RDONLY | O_DIRECTORY);  // the rename itself
  return {};
}

}  // namespace anc::sim
