// MonitorServer: the live view's web server. One page, its script and a
// stream of server-sent events, all served by the program itself (no
// network needed beyond the machine). Read-only: no request changes the
// station. All network work happens on the server's own threads; the
// station's thread only publishes into the StationMonitor.
//
// Bounded: at most kMaxStreams event streams at once (more get 503), every
// socket has read and write time-outs, so a client that reads nothing or
// sends garbage holds one worker for a few seconds at most, and nothing
// but GET of the three paths is served.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tools/monitor/station_monitor.h"

namespace httplib {
class Server;
}

namespace anc::monitor {

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

// "[ADDRESS:]PORT" (ADDRESS may be [v6]); throws std::invalid_argument.
ListenAddress parseListenAddress(const std::string& text);

class MonitorServer {
 public:
  static constexpr int kMaxStreams = 64;

  // Binds the socket now, so that a port in use or an address that is not
  // this machine's is known before any device opens; throws
  // std::invalid_argument saying which and why.
  MonitorServer(const ListenAddress& address, StationMonitor& monitor);
  ~MonitorServer();
  MonitorServer(const MonitorServer&) = delete;
  MonitorServer& operator=(const MonitorServer&) = delete;

  // Starts serving and sampling (10 times a second).
  void start();
  const std::string& url() const { return url_; }

 private:
  void sample();
  std::string eventsFrom(std::uint64_t& generation, bool first);

  StationMonitor& monitor_;
  std::unique_ptr<httplib::Server> server_;
  std::string url_;
  std::thread serving_, sampling_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> streams_{0};

  std::mutex mutex_;  // the server's own threads only
  std::condition_variable fresh_;
  std::uint64_t generation_ = 0;
  std::string latest_;               // the last snapshot as JSON
  std::deque<std::string> history_;  // the last 60 s of [time, level] pairs
};

}  // namespace anc::monitor
