// MonitorServer: the live view's web server. One page, its script and a
// stream of server-sent events, all served by the program itself (no
// network needed beyond the machine). Read-only: no request changes the
// station. All network work happens on the server's one thread; the
// station's thread only publishes into the StationMonitor.
//
// Bounded whatever the clients do:
//  - at most kMaxConnections connections; when they are all taken, a new one
//    takes the place of the oldest that has not finished its request, so
//    slow clients cannot keep the page from answering;
//  - a request must arrive whole within kRequestSeconds, its header within
//    kHeaderBytes, and it has no body (one announced is refused unread); a
//    connection serves at most kRequestsPerConnection requests, in the order
//    they came, however many came in one write;
//  - at most kMaxStreams event streams; a stream whose client reads nothing
//    for kWriteSeconds is closed, the clock started by the first event the
//    system will not take: the system keeps kStreamBufferBytes for a stream
//    and the server one event more; when every stream is taken, a new one
//    takes the place of the one furthest behind (the oldest of those), so
//    streams that are never read cannot keep a viewer out;
//  - a Host other than this server's own address, localhost or 127.0.0.1
//    (with the port) is refused, so a page on another site cannot read the
//    station through a name that points here (listening on every address,
//    any of the machine's addresses is taken, never a name); a request
//    without exactly one Host is a bad request;
//  - the destructor closes every connection and returns at once.
// Nothing but GET (or HEAD, the header alone) of the three paths is served.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "features/monitor/station_monitor.h"

namespace anc::live_view {

struct ListenAddress {
  std::string host = "127.0.0.1";
  int port = 0;
};

// "[ADDRESS:]PORT" (ADDRESS may be [v6]); throws std::invalid_argument.
ListenAddress parseListenAddress(const std::string& text);

// Whether a request's Host names the server listening at `at`: its own
// address, localhost, 127.0.0.1 or [::1], with its port (or none, for port
// 80, as browsers send it); listening on every address, any address of the
// machine. Names are compared regardless of case, as DNS compares them.
bool hostNamesServer(std::string_view host, const ListenAddress& at);

class MonitorServer {
 public:
  static constexpr int kMaxStreams = 64;
  static constexpr int kMaxConnections = kMaxStreams + 16;
  static constexpr int kRequestSeconds = 2;
  static constexpr int kWriteSeconds = 5;
  // The send buffer asked of the system for each stream: half a second of
  // events (Linux doubles it; with what it has in flight, about 46 KB stay
  // queued for a client that reads nothing).
  static constexpr int kStreamBufferBytes = 8192;
  static constexpr int kHeaderBytes = 8192;
  static constexpr int kRequestsPerConnection = 20;

  // Binds the socket now, so that a port in use or an address that is not
  // this machine's is known before any device opens; throws
  // std::invalid_argument saying which and why.
  MonitorServer(const ListenAddress& address, monitor::StationMonitor& monitor);
  ~MonitorServer();
  MonitorServer(const MonitorServer&) = delete;
  MonitorServer& operator=(const MonitorServer&) = delete;

  // Starts serving and sampling (10 times a second).
  void start();
  const std::string& url() const { return url_; }

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::string url_;
  std::thread serving_;
};

}  // namespace anc::live_view
