// OutputFile: a file the tools write under a temporary name beside its
// final one, renamed into place only once it is complete. A run that fails
// or is cut short never leaves half a file, and never destroys the file
// that was there before it.
#pragma once

#include <string>

namespace anc::sim {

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
  // Where to write meanwhile.
  const std::string& tempPath() const { return temp_; }
  // Moves the finished file into place; an empty string, or why not.
  std::string commit();

 private:
  std::string path_;
  std::string temp_;
  bool committed_ = false;
};

}  // namespace anc::sim
