#include "support/pty_process.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

namespace anc::test {

namespace {
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

PtyProcess::PtyProcess(const std::vector<std::string>& argv, const std::function<void()>& inChild) {
  winsize size{};
  size.ws_row = 50;
  size.ws_col = 100;
  pid_ = forkpty(&master_, nullptr, nullptr, &size);
  if (pid_ == 0) {
    // What a user's shell gives a program: every signal at its default and
    // none blocked, whatever the test runner set for itself.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) ::signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (inChild) inChild();
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

PtyProcess::~PtyProcess() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (master_ >= 0) close(master_);
}

const std::string& PtyProcess::read(int waitMs) {
  if (master_ < 0) return output_;
  const long long end = nowMs() + waitMs;
  for (;;) {
    const long long left = end - nowMs();
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left > 0 ? left : 0)) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    output_.append(buf, static_cast<std::size_t>(n));
  }
  return output_;
}

bool PtyProcess::readUntil(const std::string& text, int timeoutMs) {
  const long long end = nowMs() + timeoutMs;
  while (output_.find(text) == std::string::npos) {
    if (nowMs() >= end) return false;
    read(50);
  }
  return true;
}

namespace {
// How many bytes of keys, from at, one key press sends: a terminal writes an
// escape sequence (CSI or SS3, or Esc before a key for Alt) in one go.
std::size_t keyLength(const std::string& keys, std::size_t at) {
  if (keys[at] != '\x1b' || at + 1 >= keys.size()) return 1;
  const char kind = keys[at + 1];
  std::size_t end = at + 2;
  if (kind == '[') {
    // Parameters and intermediates, then one final byte.
    while (end < keys.size() && (keys[end] < 0x40 || keys[end] > 0x7e)) ++end;
    return std::min(end + 1, keys.size()) - at;
  }
  if (kind == 'O') return std::min(end + 1, keys.size()) - at;
  return 2;
}
}  // namespace

void PtyProcess::type(const std::string& keys) {
  for (std::size_t at = 0; at < keys.size();) {
    const std::size_t n = keyLength(keys, at);
    (void)::write(master_, keys.data() + at, n);
    at += n;
    const long long before = nowMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    longestPauseMs_ = std::max(longestPauseMs_, nowMs() - before);
  }
}

void PtyProcess::write(const std::string& bytes) { (void)::write(master_, bytes.data(), bytes.size()); }

termios PtyProcess::mode() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

int PtyProcess::wait(int timeoutMs) {
  const long long end = nowMs() + timeoutMs;
  int status = 0;
  while (nowMs() < end) {
    read(20);
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  reaped_ = true;
  return -1;
}

void PtyProcess::signal(int sig) { kill(pid_, sig); }

void PtyProcess::hangUp() {
  if (master_ >= 0) close(master_);
  master_ = -1;
}

std::vector<short> readRawSamples(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<short> samples(bytes.size() / 2);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<short>(static_cast<unsigned char>(bytes[2 * i]) |
                                    (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
  }
  return samples;
}

}  // namespace anc::test
