/*
 * Turns station snapshots into JSON and pushes them to browsers over HTTP. A sampling thread reads
 * the monitor and publishes the newest JSON, a short level history and a generation number under
 * mutex_; each event stream waits on fresh_ until that number differs from the one it last sent.
 * The constructor registers the routes and binds the port, start() launches the serving and
 * sampling threads, and the destructor wakes and joins them.
 */
#include "tools/monitor/monitor_server.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's operator+
// (GCC bug 105329), which the JSON here is built with.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tools/monitor/page.h"

namespace anc::monitor {

namespace {

constexpr auto kSamplePeriod = std::chrono::milliseconds(100);
constexpr std::size_t kHistory = 600;  // 60 s at 10 a second

// Why the address cannot be listened on, from the system's own words; empty
// when it can. (The server library says only that it failed.)
std::string whyNotListen(const ListenAddress& a) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Numeric only: a host name is refused rather than looked up, so no DNS query can delay the
  // start.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(a.port);
  if (const int e = getaddrinfo(a.host.c_str(), port.c_str(), &hints, &found); e != 0) {
    return "'" + a.host + "' is not an IP address (" + gai_strerror(e) + ")";
  }
  std::string why;
  const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
  if (fd < 0) {
    why = std::strerror(errno);
  } else {
    const int yes = 1;
    // Lets the trial bind succeed while old connections on the port linger in TIME_WAIT after a
    // restart.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, found->ai_addr, found->ai_addrlen) != 0) why = std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(found);
  return why;
}

void appendf(std::string& out, const char* format, double v) {
  char buf[48];
  // JSON has no NaN or infinity, so such a value becomes null.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  std::snprintf(buf, sizeof buf, format, v);
  out += buf;
}

std::string toJson(const Snapshot& s) {
  std::string j;
  j.reserve(4096);
  j += "{\"t\":";
  appendf(j, "%.3f", s.seconds);
  j += ",\"buffers\":" + std::to_string(s.buffers);
  j += ",\"mic\":";
  appendf(j, "%.2f", s.micDbfs);
  const bool haveReference = s.referenceKind != ReferenceKind::None;
  j += ",\"ref\":";
  if (haveReference) {
    appendf(j, "%.2f", s.referenceDbfs);
  } else {
    j += "null";
  }
  j += ",\"refKind\":" + std::to_string(static_cast<int>(s.referenceKind));
  j += ",\"refAt\":";
  appendf(j, "%.2f", s.referenceAt);
  j += ",\"nr\":";
  if (haveReference) {
    // Reduction is reference minus microphone level: -20 dB against -50 dB gives 30.
    appendf(j, "%.2f", s.referenceDbfs - s.micDbfs);
  } else {
    j += "null";
  }
  char step[48];
  std::snprintf(step, sizeof step, "%.8f", s.control.stepSize);
  j += ",\"f\":";
  appendf(j, "%.0f", s.control.noiseFrequency);
  j += ",\"step\":\"" + std::string(step) + "\"";
  // The step's sign carries the direction; its size is the step itself.
  j += std::string(",\"dir\":\"") + (s.control.stepSize < 0 ? "reverse" : "normal") + "\"";
  j += std::string(",\"anc\":\"") + (s.control.ancOff != 0 ? "off" : "on") + "\"";
  j += std::string(",\"weights\":\"") + (s.control.updateFixed != 0 ? "fixed" : "updating") + "\"";
  j += ",\"updates\":" + std::to_string(s.updates) + ",\"guards\":" + std::to_string(s.guards);
  j += ",\"gain\":";
  appendf(j, "%.2f", s.gainDb);
  j += ",\"phase\":";
  appendf(j, "%.1f", s.phaseDeg);
  if (s.devices.known) {
    j += ",\"underrun\":" + std::to_string(s.devices.underrunFrames) +
         ",\"lost\":" + std::to_string(s.devices.lostCaptureFrames);
  } else {
    j += ",\"underrun\":null,\"lost\":null";
  }
  j += ",\"xruns\":" + (s.devices.systemXruns >= 0 ? std::to_string(s.devices.systemXruns) : std::string("null"));
  j += ",\"keys\":[";
  // keys is a ring and keyCount runs on past its size, so at most one ringful is sent, oldest
  // first. With 8 slots and a count of 10, n is 8 and the slots read are 2 to 7, then 0 and 1.
  const std::uint64_t n = std::min<std::uint64_t>(s.keyCount, s.keys.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    const KeyEvent& k = s.keys[(s.keyCount - n + i) % s.keys.size()];
    if (i > 0) j += ",";
    j += "[";
    appendf(j, "%.3f", k.seconds);
    j += "," + std::to_string(k.code) + "]";
  }
  j += "],\"w\":[";
  for (std::size_t m = 0; m < s.weights.size(); ++m) {
    if (m > 0) j += ",";
    appendf(j, "%.6g", s.weights[m]);
  }
  j += "]}";
  return j;
}

}  // namespace

ListenAddress parseListenAddress(const std::string& text) {
  ListenAddress a;
  std::string port = text;
  // The last colon splits off the port, so "[::1]:8080" yields host "::1" once its brackets go.
  // Text without a colon is all port and keeps the default host.
  const auto colon = text.rfind(':');
  if (colon != std::string::npos) {
    a.host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
    if (a.host.empty()) throw std::invalid_argument("--monitor: no address before ':' in '" + text + "'");
  }
  std::size_t used = 0;
  long n = -1;
  try {
    n = std::stol(port, &used, 10);
  } catch (const std::logic_error&) {
    used = 0;
  }
  // Comparing used with the length rejects trailing text: "80x" parses as 80 but uses 2 of 3
  // characters.
  if (port.empty() || used != port.size() || n < 1 || n > 65535) {
    throw std::invalid_argument("--monitor: '" + port + "' is not a port number in 1..65535");
  }
  a.port = static_cast<int>(n);
  return a;
}

MonitorServer::MonitorServer(const ListenAddress& address, StationMonitor& monitor)
    : monitor_(monitor), server_(std::make_unique<httplib::Server>()) {
  // An IPv6 address needs brackets in a URL, to keep its colons apart from the port's.
  const std::string where = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                            ":" + std::to_string(address.port);
  if (const std::string why = whyNotListen(address); !why.empty()) {
    throw std::invalid_argument("--monitor " + where + ": cannot listen there: " + why);
  }
  httplib::Server& s = *server_;
  // A stream occupies its worker for as long as it lasts, so 8 threads beyond the stream limit
  // stay free for the page and script. The server takes ownership of the pool.
  s.new_task_queue = [] { return new httplib::ThreadPool(kMaxStreams + 8); };
  s.set_read_timeout(2, 0);
  s.set_write_timeout(5, 0);
  s.set_keep_alive_max_count(20);
  s.set_payload_max_length(1024);
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(kPageHtml, "text/html; charset=utf-8");
  });
  s.Get("/app.js", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kPageScript, "text/javascript; charset=utf-8");
  });
  s.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
    // fetch_add returns the count before this stream: the 64th sees 63 and is let in, the 65th
    // sees 64 and gives its place back.
    if (streams_.fetch_add(1) >= kMaxStreams) {
      streams_.fetch_sub(1);
      res.status = 503;
      res.set_content("too many live views at once\n", "text/plain");
      return;
    }
    res.set_header("Cache-Control", "no-store");
    // The provider runs repeatedly after this handler has returned, so its state for this view
    // lives on the heap, shared with the lambda.
    auto generation = std::make_shared<std::uint64_t>(0);
    auto first = std::make_shared<bool>(true);
    // Each provider call sends one batch of events; returning false ends the stream. The last
    // lambda runs when the response is finished with and frees the stream's place.
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, generation, first](std::size_t, httplib::DataSink& sink) {
          const std::string events = eventsFrom(*generation, *first);
          *first = false;
          if (stopping_) return false;
          return events.empty() || sink.write(events.data(), events.size());
        },
        [this](bool) { streams_.fetch_sub(1); });
  });
  if (!s.bind_to_port(address.host, address.port)) {
    throw std::invalid_argument("--monitor " + where + ": cannot listen there");
  }
  url_ = "http://" + where + "/";
}

MonitorServer::~MonitorServer() {
  // Set before the wake-up, so that waiting streams see it and end. A stream that misses the
  // notification still wakes when its one-second wait runs out. Both threads use this object's
  // members and must be joined before those go.
  stopping_ = true;
  fresh_.notify_all();
  server_->stop();
  if (serving_.joinable()) serving_.join();
  if (sampling_.joinable()) sampling_.join();
}

void MonitorServer::start() {
  serving_ = std::thread([this] { server_->listen_after_bind(); });
  sampling_ = std::thread([this] { sample(); });
}

void MonitorServer::sample() {
  auto next = std::chrono::steady_clock::now();
  while (!stopping_) {
    // Advances from the previous deadline, not from now, so the time spent on work does not add up
    // to drift.
    next += kSamplePeriod;
    std::this_thread::sleep_until(next);
    const Snapshot* s = monitor_.read();
    if (s == nullptr) continue;
    // Formatted before taking the lock, which then covers only the hand-over to the streams.
    std::string json = toJson(*s);
    char point[64];
    std::snprintf(point, sizeof point, "[%.2f,%.2f]", s->seconds, s->micDbfs);
    {
      std::lock_guard lock(mutex_);
      latest_ = std::move(json);
      history_.emplace_back(point);
      if (history_.size() > kHistory) history_.pop_front();
      ++generation_;
    }
    fresh_.notify_all();
  }
}

std::string MonitorServer::eventsFrom(std::uint64_t& generation, bool first) {
  std::unique_lock lock(mutex_);
  // A new view starts at generation 0, so it returns at once if anything has been published. The
  // one-second limit makes a quiet stream write regularly.
  fresh_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_ || generation_ != generation; });
  // Lines starting with a colon are comments in server-sent events: the browser ignores them, but
  // they keep the connection in use.
  if (stopping_ || generation_ == generation) return first ? ": connected\n\n" : ": idle\n\n";
  std::string out;
  if (first) {
    // A view opened late still gets the last minute.
    out += "event: history\ndata: [";
    for (std::size_t i = 0; i < history_.size(); ++i) out += (i ? "," : "") + history_[i];
    out += "]\n\n";
  }
  // Jumps to the newest generation: a slow view skips the snapshots it missed instead of queueing
  // them.
  generation = generation_;
  out += "data: " + latest_ + "\n\n";
  return out;
}

}  // namespace anc::monitor
