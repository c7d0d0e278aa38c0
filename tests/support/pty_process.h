// PtyProcess: a program run on a pseudo-terminal, driven as a user would
// drive it: read what it shows, type keys, wait for it to end.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <functional>
#include <string>
#include <vector>

namespace anc::test {

class PtyProcess {
 public:
  // inChild runs in the child just before the program starts (limits, signals).
  explicit PtyProcess(const std::vector<std::string>& argv, const std::function<void()>& inChild = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Everything the program wrote so far, reading for up to waitMs more.
  const std::string& read(int waitMs);
  // Reads until the output contains text (true) or timeoutMs passes (false).
  bool readUntil(const std::string& text, int timeoutMs);
  // Types keys 20 ms apart, each escape sequence in one write, as a terminal sends it.
  void type(const std::string& keys);
  // The longest that a 20 ms pause between typed keys really took: on a
  // starved machine, how far apart the keys arrived.
  long long longestPauseMs() const { return longestPauseMs_; }
  // Writes bytes in one write, however many keys they are.
  void write(const std::string& bytes);
  // The terminal's mode as the program left it (read through the master).
  termios mode() const;
  // Waits for the end; returns the wait status, or -1 on time-out (then the
  // program is killed).
  int wait(int timeoutMs);
  void signal(int sig);
  // Closes the terminal's master side, as when a terminal window goes away.
  void hangUp();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string output_;
  bool reaped_ = false;
  long long longestPauseMs_ = 0;
};

// Reads a whole file of raw signed 16-bit samples.
std::vector<short> readRawSamples(const std::string& path);

}  // namespace anc::test
