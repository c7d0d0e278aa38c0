#include "tools/sim/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace anc::sim {

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {
  struct stat st {};
  if (path_.empty()) throw std::invalid_argument("an output file needs a name");
  if (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw std::invalid_argument(path_ + ": is a directory, not a file");
  }
  std::vector<char> name(path_.begin(), path_.end());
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
  if (!committed_ && !temp_.empty()) ::unlink(temp_.c_str());
}

std::string OutputFile::commit() {
  if (committed_) return {};
  if (std::rename(temp_.c_str(), path_.c_str()) != 0) return path_ + ": cannot be put in place: " + std::strerror(errno);
  committed_ = true;
  return {};
}

}  // namespace anc::sim
