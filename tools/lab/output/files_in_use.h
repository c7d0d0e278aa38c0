// FilesInUse: the files a run reads and writes, so that no output is put in
// place over one of them (a replay's --csv over the capture.wav it reads, a
// --csv over the keys.csv --record writes). Files are compared as files,
// not as names: where both exist, by device and inode (links, `..` and hard
// links count); where one is not made yet, by its folder as a file and its
// name in it.
#pragma once

#include <string>
#include <vector>

namespace anc::output {

// The same file, or the same name in the same folder once links are followed.
bool sameFile(const std::string& a, const std::string& b);

class FilesInUse {
 public:
  // A file the run reads.
  void read(const std::string& path);
  // A file the run writes besides its outputs.
  void written(const std::string& path);
  // A recording's folder: its files, parts to come included, read by a
  // replay or written by --record.
  void recording(const std::string& dir, bool read);
  // An output given with `option`: throws std::invalid_argument when it is
  // one of the files above or an earlier output; else it is one from now on.
  void output(const std::string& option, const std::string& path);

 private:
  struct File {
    std::string path;  // a file, or a recording's folder
    std::string what;  // what the run does with it, for the refusal
    bool recording = false;
  };
  std::vector<File> files_;
};

}  // namespace anc::output
