// OutputFile: a file the tools write under a temporary name beside its
// final one, renamed into place only once it is complete and on disk. A run
// that fails or is cut short never leaves half a file, and never destroys
// the file that was there before it.
//
// A symbolic link is followed: the file it points to is replaced and the
// link stays. A path that is not a regular file (a FIFO, a terminal) is
// written directly, as a shell's redirection would, and never replaced. A
// name of one of the program's open descriptors (/dev/stdout, /dev/stderr,
// /dev/fd/N) is written through that descriptor once complete, where it
// stands: after what the program wrote there before, appended where the
// shell appends, and never replaced.
#pragma once

#include <string>
#include <vector>

namespace anc::output {

class OutputFile {
 public:
  // Creates the temporary file, so that a path that cannot be written is
  // known before any work is done; throws std::invalid_argument saying why.
  explicit OutputFile(std::string path);
  // Removes the temporary file unless it was committed.
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  const std::string& path() const { return path_; }
  // Where to write meanwhile (the path itself when it is written directly).
  const std::string& tempPath() const { return temp_; }
  // A FIFO or a device: what is written there cannot be read back.
  bool writtenDirectly() const { return direct_; }
  // Syncs the finished file and moves it into place; an empty string, or
  // why not.
  std::string commit();

 private:
  friend std::string commitTogether(const std::vector<OutputFile*>& files);
  std::string syncTemp() const;
  std::string moveIntoPlace();

  std::string path_;
  std::string target_;  // path_ with its links followed
  std::string temp_;
  bool direct_ = false;
  int descriptor_ = -1;  // the open descriptor the path names, or -1
  bool committed_ = false;
};

// Puts files that belong together in place as one, or none of them: all
// are synced before any is renamed, the previous files are kept (a hard
// link, else a copy) until the last is in place, and should a rename fail
// the ones already renamed get their previous files back. An empty string,
// or why not. Each must be finished; files written directly are left as
// they are.
std::string commitTogether(const std::vector<OutputFile*>& files);

}  // namespace anc::output
