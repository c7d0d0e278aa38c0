#include "platform/terminal/terminal_keyboard.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace anc {

namespace {

// The one terminal whose mode is held, for the signal handlers. Only
// async-signal-safe calls touch it there.
volatile sig_atomic_t gHeldFd = -1;
termios gSaved{};
termios gRaw{};

// Every signal whose default action ends the process.
constexpr int kEndingSignals[] = {SIGINT,  SIGQUIT, SIGTERM, SIGHUP,  SIGSEGV,   SIGBUS,  SIGFPE,
                                  SIGILL,  SIGABRT, SIGTRAP, SIGSYS,  SIGXCPU,   SIGXFSZ, SIGPIPE,
                                  SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGIO,
#ifdef SIGPWR
                                  SIGPWR,
#endif
#ifdef SIGSTKFLT
                                  SIGSTKFLT,
#endif
};
// The ones that ask a run to end (from the terminal, from outside, or the
// terminal going away), rather than report a fault.
constexpr int kEndRequests[] = {SIGINT, SIGTERM, SIGHUP};
// A signal may be handled on any of the process's threads, two of them at
// once: lock-free atomics are safe in a handler and between handlers.
std::atomic<int> gEndSignal{0};
std::atomic<long long> gEndAtNs{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);
// A terminal that goes away sends its hang-up more than once (to the
// foreground group, and again through the shell): a request repeated this
// soon is the same request.
constexpr long kRepeatNs = 500'000'000;

void restoreMode() {
  const int fd = gHeldFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &gSaved);
}

void onEndingSignal(int sig) {
  restoreMode();
  // The handler was reset on entry (SA_RESETHAND): this ends the process by
  // the same signal, with its usual status.
  raise(sig);
}

void onEndRequest(int sig) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);  // async-signal-safe
  const long long nowNs = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  int none = 0;
  if (gEndSignal.load() == 0) gEndAtNs.store(nowNs);  // before the request, so a repeat never reads it unset
  if (gEndSignal.compare_exchange_strong(none, sig)) return;  // the run sees it at its next poll
  if (nowNs - gEndAtNs.load() < kRepeatNs) return;
  // Asked again: end now.
  restoreMode();
  signal(sig, SIG_DFL);
  raise(sig);
}

void installSuspendHandler();

void onSuspend(int) {
  const int saved = errno;
  restoreMode();
  // With the default action back and SIGTSTP not blocked in here
  // (SA_NODEFER), the raise stops the process at once, until SIGCONT.
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  installSuspendHandler();
  const int fd = gHeldFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &gRaw);
  errno = saved;
}

void installSuspendHandler() {
  struct sigaction sa {};
  sa.sa_handler = onSuspend;
  sigemptyset(&sa.sa_mask);
  // Without SA_NODEFER the handler's own raise would stay pending until it
  // returned, then run the re-installed handler again, for ever: the
  // process would spin switching modes and never stop.
  sa.sa_flags = SA_RESTART | SA_NODEFER;
  sigaction(SIGTSTP, &sa, nullptr);
}

void installHandlers() {
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // Keep what the parent asked for (nohup), and end requests deferred
    // before the terminal was taken.
    if (old.sa_handler == SIG_IGN || old.sa_handler == onEndRequest) continue;
    struct sigaction sa {};
    sa.sa_handler = onEndingSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigaction(sig, &sa, nullptr);
  }
  installSuspendHandler();
  std::atexit(restoreMode);
}

std::int64_t nowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

void deferEndRequests() {
  for (int sig : kEndRequests) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    if (old.sa_handler == SIG_IGN) continue;  // nohup: a hang-up is not a request
    struct sigaction sa {};
    sa.sa_handler = onEndRequest;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

int endRequest() { return gEndSignal.load(); }

TerminalKeyboard::TerminalKeyboard() {
  fd_ = ::open("/dev/tty", O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) return;
  if (tcgetattr(fd_, &gSaved) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  gRaw = gSaved;
  gRaw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ECHONL));
  gRaw.c_lflag |= ISIG;
  gRaw.c_iflag &= static_cast<tcflag_t>(~(ICRNL | INLCR | IGNCR));
  gRaw.c_cc[VMIN] = 0;
  gRaw.c_cc[VTIME] = 0;
  static bool handlersInstalled = false;
  gHeldFd = fd_;
  if (!handlersInstalled) {
    installHandlers();
    handlersInstalled = true;
  }
  tcsetattr(fd_, TCSANOW, &gRaw);
}

TerminalKeyboard::~TerminalKeyboard() {
  if (fd_ < 0) return;
  restoreMode();
  gHeldFd = -1;
  ::close(fd_);
}

void TerminalKeyboard::readAvailable() {
  if (fd_ < 0) return;
  unsigned char bytes[64];
  for (;;) {
    // What the decoder cannot hold yet stays in the terminal's buffer.
    const int room = std::min(decoder_.room(), static_cast<int>(sizeof bytes));
    if (room <= 0) break;
    const ssize_t n = ::read(fd_, bytes, static_cast<std::size_t>(room));
    if (n <= 0) break;  // nothing more (EAGAIN), end of input or an error
    for (ssize_t i = 0; i < n; ++i) decoder_.feed(bytes[i]);
    lastByteMs_ = nowMs();
  }
  if (decoder_.pending() && nowMs() - lastByteMs_ >= kEscapeTimeoutMs) decoder_.expire();
}

int TerminalKeyboard::kbhit() {
  if (decoder_.hasCode()) return 1;
  readAvailable();
  return decoder_.hasCode() ? 1 : 0;
}

int TerminalKeyboard::getch() {
  while (!decoder_.hasCode()) {
    if (fd_ < 0) return -1;
    pollfd p{fd_, POLLIN, 0};
    const int timeout = decoder_.pending() ? kEscapeTimeoutMs : -1;
    const int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno != EINTR) return -1;
    if (r > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) return -1;
    readAvailable();
    if (r == 0) decoder_.expire();
  }
  return decoder_.nextCode();
}

}  // namespace anc
