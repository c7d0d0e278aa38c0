#include "features/live_view/monitor_server.h"

// GCC 12 at -O3 reports a false -Wrestrict inside std::string's operator+
// (GCC bug 105329), which the events here are built with; and, with the
// sanitizers, a false -Wmaybe-uninitialized inside Beast's parser, on a
// boost::optional returned empty.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/monitor/delivery_watch.h"
#include "features/live_view/page.h"

namespace anc::live_view {

using monitor::DeliveryWatch;
using monitor::KeyEvent;
using monitor::ReferenceKind;
using monitor::Snapshot;
using monitor::StationMonitor;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
// In the order written: the order the page and its readers have always had.
using Json = nlohmann::ordered_json;

namespace {

constexpr auto kSamplePeriod = std::chrono::milliseconds(100);
constexpr int kIdleTicks = 10;         // a comment or a stall report once a second
constexpr std::size_t kHistory = 600;  // 60 s at 10 a second
// Buffers come every 25 ms; this long without one and the devices have
// stopped (the same measure the end of the run reports by).
constexpr std::chrono::duration<double> kStallAfter{DeliveryWatch::kStallSeconds};

// printf's "%.<precision>f" (fixed) or "%.<precision>g" (general) of v.
std::string printed(double v, std::chars_format format, int precision) {
  std::array<char, 330> text{};  // any double, with up to 8 decimals
  char* end = std::to_chars(text.data(), text.data() + text.size(), v, format, precision).ptr;
  return {text.data(), end};
}

// A number as printf writes it with that format, read back: the page gets
// the value it always got, spelt as the library spells numbers; null when v
// is not a number.
Json rounded(double v, std::chars_format format, int precision) {
  if (!std::isfinite(v)) return nullptr;
  const std::string digits = printed(v, format, precision);
  double value = v;
  std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return value;
}

Json fixed(double v, int decimals) { return rounded(v, std::chars_format::fixed, decimals); }

// As "%.0f" rounds it (to nearest, ties to even), written as a whole number.
Json whole(double v) {
  if (!std::isfinite(v)) return nullptr;
  const double r = std::nearbyint(v);
  if (std::fabs(r) < 0x1p53) return static_cast<std::int64_t>(r);
  return r;
}

// The newest key codes, oldest first, each [station time, code].
Json keysJson(const Snapshot& s) {
  Json keys = Json::array();
  const std::uint64_t n = std::min<std::uint64_t>(s.keyCount, s.keys.size());
  for (std::uint64_t i = 0; i < n; ++i) {
    const KeyEvent& k = s.keys[(s.keyCount - n + i) % s.keys.size()];
    keys.push_back(Json::array({fixed(k.seconds, 3), k.code}));
  }
  return keys;
}

Json weightsJson(const Snapshot& s) {
  Json w = Json::array();
  for (const double weight : s.weights) w.push_back(rounded(weight, std::chars_format::general, 6));
  return w;
}

// stalledSeconds: how long the devices have delivered nothing (< 0: they deliver).
Json toJson(const Snapshot& s, double stalledSeconds, const std::vector<std::string>& startKeys) {
  const bool haveReference = s.referenceKind != ReferenceKind::None;
  // The microphone clipped within the last second: what it hears is no reduction.
  const bool clipped = s.clippedAt >= 0.0 && s.seconds - s.clippedAt < 1.0;
  const ControlState& control = s.control;
  Json j;
  j["t"] = fixed(s.seconds, 3);
  j["buffers"] = s.buffers;
  j["mic"] = fixed(s.micDbfs, 2);
  j["ref"] = haveReference ? fixed(s.referenceDbfs, 2) : Json();
  j["refKind"] = static_cast<int>(s.referenceKind);
  j["refAt"] = fixed(s.referenceAt, 2);
  j["clipped"] = clipped;
  j["clippedBuffers"] = s.clippedBuffers;
  j["clippedAt"] = fixed(s.clippedAt, 2);
  // The tone alone at the microphone, when the paths are known; null otherwise.
  j["tonePeak"] = s.toneKnown ? fixed(s.tonePeakDbfs, 2) : Json();
  j["turnDown"] = whole(s.toneKnown ? s.toneTurnDownDb : 0.0);
  j["nr"] = haveReference && !clipped ? fixed(s.referenceDbfs - s.micDbfs, 2) : Json();
  j["f"] = whole(control.noiseFrequency);
  j["step"] = printed(control.stepSize, std::chars_format::fixed, 8);  // as the console shows it
  j["dir"] = control.stepSize < 0 ? "reverse" : "normal";
  j["anc"] = control.ancOff != 0 ? "off" : "on";
  j["weights"] = control.updateFixed != 0 ? "fixed" : "updating";
  j["updates"] = s.updates;
  j["guards"] = s.guards;
  j["gain"] = fixed(s.gainDb, 2);
  j["phase"] = fixed(s.phaseDeg, 1);
  j["underrun"] = s.devices.known ? Json(s.devices.underrunFrames) : Json();
  j["lost"] = s.devices.known ? Json(s.devices.lostCaptureFrames) : Json();
  j["xruns"] = s.devices.systemXruns >= 0 ? Json(s.devices.systemXruns) : Json();
  j["dropped"] = s.devices.droppedPlayback >= 0 ? Json(s.devices.droppedPlayback) : Json();
  j["stalled"] = stalledSeconds >= 0.0 ? fixed(stalledSeconds, 1) : Json();
  j["keys"] = keysJson(s);
  j["startKeys"] = startKeys;
  const auto& line = s.autopilotLine;
  j["autopilot"] = s.autopilot ? Json(std::string(line.begin(), std::find(line.begin(), line.end(), '\0'))) : Json();
  j["w"] = weightsJson(s);
  return j;
}

// A text that is not UTF-8 (a line cut short inside a character, a path in
// a message) still makes an event, its broken bytes replaced, where the
// library would throw on the server's thread.
std::string text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

ListenAddress parseListenAddress(const std::string& text) {
  ListenAddress a;
  std::string port = text;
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
  if (port.empty() || used != port.size() || n < 1 || n > 65535) {
    throw std::invalid_argument("--monitor: '" + port + "' is not a port number in 1..65535");
  }
  a.port = static_cast<int>(n);
  return a;
}

bool hostNamesServer(std::string_view host, const ListenAddress& at) {
  // NAME[:PORT], the name of a v6 address in brackets.
  std::string_view name = host;
  std::string_view port;
  bool hasPort = false;
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(1, close - 1);
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    hasPort = !rest.empty();
    if (hasPort) port = rest.substr(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    hasPort = true;
  }
  // "name:" is the default port as well as "name".
  int number = 80;
  if (hasPort && !port.empty()) {
    if (port.size() > 5) return false;
    number = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + (c - '0');
    }
  }
  if (number != at.port) return false;
  for (const std::string_view own : {std::string_view(at.host), std::string_view("localhost"),
                                     std::string_view("127.0.0.1"), std::string_view("::1")}) {
    if (beast::iequals(name, own)) return true;
  }
  // Listening on every address, the page is reached by whatever address the
  // machine has; a name (what a rebinding attack needs) is still refused.
  beast::error_code ec;
  if (!asio::ip::make_address(at.host, ec).is_unspecified() || ec) return false;
  asio::ip::make_address(std::string(name), ec);
  return !ec;
}

struct MonitorServer::Impl {
  class Connection;

  Impl(StationMonitor& m, ListenAddress address)
      : monitor(m), acceptor(io), sampler(io), listening(std::move(address)) {}

  void accept();
  void admit(tcp::socket socket);
  void tick();
  void scheduleTick();
  void forgetClosed();
  void makeRoomForStream();
  void publish(const std::shared_ptr<const std::string>& event);

  // First, so that it goes last: the connections close before it.
  asio::io_context io{1};
  StationMonitor& monitor;
  tcp::acceptor acceptor;
  asio::steady_timer sampler;
  ListenAddress listening;
  std::string where;  // ADDRESS:PORT, as the refusal of another Host says it
  // Oldest first; closed ones leave at the next accept or tick.
  std::list<std::shared_ptr<Connection>> connections;
  int streams = 0;

  // The io thread's own.
  std::uint64_t ticks = 0;
  std::uint64_t lastBuffers = 0;
  std::chrono::steady_clock::time_point lastDelivery;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::shared_ptr<const std::string> latest;  // the last snapshot as an event
  Json history = Json::array();               // the last 60 s of [time, level] pairs
};

class MonitorServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
  static constexpr std::string_view kStreamHeader =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";

 public:
  Connection(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

  void start() { readRequest(); }
  bool waitingForRequest() const { return reading_; }
  bool streaming() const { return streaming_; }
  bool closed() const { return closed_; }
  // How far behind its client is: 2, an event skipped while the last one
  // is still not taken; 1, the last one not yet taken; 0, none waiting.
  int behind() const { return pending_ ? 2 : (writing_ ? 1 : 0); }

  // Closes the socket; the pending operation ends with an error and the
  // connection with it.
  void close() {
    if (closed_) return;
    closed_ = true;
    if (streaming_) --server_.streams;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  // An event for a stream. A client still reading the last one gets only
  // the newest after it: nothing piles up.
  void push(std::shared_ptr<const std::string> event) {
    if (closed_ || !streaming_) return;
    if (writing_) {
      pending_ = std::move(event);
      return;
    }
    write(event);
  }

 private:
  void readRequest() {
    parser_.emplace();
    parser_->header_limit(MonitorServer::kHeaderBytes);
    parser_->body_limit(0);
    // buffer_ is kept: what it holds past the last request is the next one
    // (a client may send several in one write).
    reading_ = true;
    // The whole request, header line by header line, within the deadline. Its
    // header is all of it: one that announces a body is refused unread.
    stream_.expires_after(std::chrono::seconds(MonitorServer::kRequestSeconds));
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->reading_ = false;
      self->onRequest(ec);
    });
  }

  void onRequest(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || ec == asio::error::eof) {
      close();
      return;
    }
    if (ec == http::error::body_limit || (!ec && !parser_->is_done())) {
      answer(http::status::payload_too_large, "a request here has no body\n", "text/plain", false);
      return;
    }
    if (ec) {
      const bool tooLarge = ec == http::error::header_limit || ec == http::error::buffer_overflow;
      answer(tooLarge ? http::status::request_header_fields_too_large : http::status::bad_request,
             tooLarge ? "request too large\n" : "bad request\n", "text/plain", false);
      return;
    }
    const auto& req = parser_->get();
    ++requests_;
    const bool again = req.keep_alive() && requests_ < MonitorServer::kRequestsPerConnection;
    head_ = req.method() == http::verb::head;
    // One Host, which HTTP/1.1 requires; HTTP/1.0 may send none (and is refused
    // below, its server unnamed).
    const std::size_t hosts = req.count(http::field::host);
    if (hosts > 1 || (hosts == 0 && req.version() >= 11)) {
      answer(http::status::bad_request, "bad request\n", "text/plain", false);
      return;
    }
    if (req.method() != http::verb::get && !head_) {
      answer(http::status::method_not_allowed, "only GET is served\n", "text/plain", false);
      return;
    }
    if (!hostNamesServer(req[http::field::host], server_.listening)) {
      answer(http::status::misdirected_request, "this live view answers only to " + server_.where + "\n",
             "text/plain", false);
      return;
    }
    beast::string_view target = req.target();
    if (const auto q = target.find('?'); q != beast::string_view::npos) target = target.substr(0, q);
    if (target == "/") {
      answer(http::status::ok, kPageHtml, "text/html; charset=utf-8", again);
    } else if (target == "/app.js") {
      answer(http::status::ok, kPageScript, "text/javascript; charset=utf-8", again);
    } else if (target == "/events") {
      if (!head_ && server_.streams >= MonitorServer::kMaxStreams) server_.makeRoomForStream();
      if (server_.streams >= MonitorServer::kMaxStreams) {
        answer(http::status::service_unavailable, "too many live views at once\n", "text/plain", false);
      } else if (head_) {
        answerStreamHead();
      } else {
        startStream();
      }
    } else {
      answer(http::status::not_found, "not found\n", "text/plain", again);
    }
  }

  void answer(http::status status, std::string body, const char* type, bool again) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, type);
    res->set(http::field::cache_control, "no-store");
    res->keep_alive(again);
    res->body() = std::move(body);
    res->prepare_payload();
    if (head_) res->body().clear();  // the length stays that of the body
    stream_.expires_after(std::chrono::seconds(MonitorServer::kWriteSeconds));
    http::async_write(stream_, *res, [self = shared_from_this(), res, again](beast::error_code ec, std::size_t) {
      if (ec || !again) {
        self->close();
        return;
      }
      self->readRequest();
    });
  }

  // HEAD of the stream: its header alone, and the connection ends, as the
  // stream's would.
  void answerStreamHead() {
    stream_.expires_after(std::chrono::seconds(MonitorServer::kWriteSeconds));
    asio::async_write(stream_, asio::buffer(kStreamHeader.data(), kStreamHeader.size()),
                      [self = shared_from_this()](beast::error_code, std::size_t) { self->close(); });
  }

  void startStream() {
    streaming_ = true;
    ++server_.streams;
    // Left to itself the system grows the buffer of a client that reads
    // nothing to megabytes, minutes of events, and a write blocks (starting
    // the deadline) only once that is full.
    beast::error_code ignored;
    stream_.socket().set_option(asio::socket_base::send_buffer_size(MonitorServer::kStreamBufferBytes), ignored);
    std::string head = std::string(kStreamHeader) + ": connected\n\n";
    if (server_.latest) {
      // A view opened late still gets the last minute.
      head += "event: history\ndata: " + text(server_.history) + "\n\n" + *server_.latest;
    }
    write(std::make_shared<const std::string>(std::move(head)));
  }

  void write(const std::shared_ptr<const std::string>& event) {
    writing_ = true;
    stream_.expires_after(std::chrono::seconds(MonitorServer::kWriteSeconds));
    asio::async_write(stream_, asio::buffer(*event),
                      [self = shared_from_this(), event](beast::error_code ec, std::size_t) {
                        self->writing_ = false;
                        if (ec) {
                          self->close();
                          return;
                        }
                        if (self->pending_) {
                          const auto next = std::move(self->pending_);
                          self->pending_.reset();
                          self->write(next);
                        }
                      });
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{static_cast<std::size_t>(MonitorServer::kHeaderBytes) + 1024};
  std::optional<http::request_parser<http::empty_body>> parser_;
  int requests_ = 0;
  bool head_ = false;
  bool reading_ = false;
  bool streaming_ = false;
  bool writing_ = false;
  bool closed_ = false;
  std::shared_ptr<const std::string> pending_;
};

void MonitorServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) admit(std::move(socket));
    accept();
  });
}

void MonitorServer::Impl::forgetClosed() {
  connections.remove_if([](const std::shared_ptr<Connection>& c) { return c->closed(); });
}

// Every stream taken: a new view takes the place of the one furthest behind,
// the oldest of those, so that streams nobody reads cannot keep a viewer out
// until their deadlines pass. Oldest first: the connections are in order.
void MonitorServer::Impl::makeRoomForStream() {
  Connection* furthest = nullptr;
  for (const std::shared_ptr<Connection>& c : connections) {
    if (c->closed() || !c->streaming()) continue;
    if (furthest == nullptr || c->behind() > furthest->behind()) furthest = c.get();
  }
  if (furthest != nullptr) furthest->close();
}

void MonitorServer::Impl::admit(tcp::socket socket) {
  forgetClosed();
  if (connections.size() >= static_cast<std::size_t>(kMaxConnections)) {
    // Every place taken: the oldest that is still sending its request goes.
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      if ((*it)->waitingForRequest()) {
        (*it)->close();
        connections.erase(it);
        break;
      }
    }
  }
  if (connections.size() >= static_cast<std::size_t>(kMaxConnections)) {
    beast::error_code ignored;
    socket.close(ignored);  // all of them streams: no room
    return;
  }
  auto c = std::make_shared<Connection>(*this, std::move(socket));
  connections.push_back(c);
  c->start();
}

void MonitorServer::Impl::publish(const std::shared_ptr<const std::string>& event) {
  for (const std::shared_ptr<Connection>& c : connections) {
    if (c->streaming()) c->push(event);
  }
}

void MonitorServer::Impl::tick() {
  ++ticks;
  forgetClosed();
  const auto now = std::chrono::steady_clock::now();
  const Snapshot* s = monitor.read();
  const bool onTheSecond = ticks % kIdleTicks == 0;
  if (s != nullptr && (!latest || s->buffers != lastBuffers)) {
    lastBuffers = s->buffers;
    lastDelivery = now;
    latest = std::make_shared<const std::string>("data: " + text(toJson(*s, -1.0, monitor.startKeys())) + "\n\n");
    history.push_back(Json::array({fixed(s->seconds, 2), fixed(s->micDbfs, 2)}));
    if (history.size() > kHistory) history.erase(history.begin());
    publish(latest);
  } else if (s != nullptr && now - lastDelivery >= kStallAfter && onTheSecond) {
    // The devices stopped: the same buffer again, with how long it has been.
    const double stalled = std::chrono::duration<double>(now - lastDelivery).count();
    latest = std::make_shared<const std::string>("data: " + text(toJson(*s, stalled, monitor.startKeys())) + "\n\n");
    publish(latest);
  } else if (s == nullptr && now - started >= kStallAfter && onTheSecond) {
    // No buffer at all yet: the page says so rather than showing dashes.
    Json waiting;
    waiting["seconds"] = fixed(std::chrono::duration<double>(now - started).count(), 1);
    publish(std::make_shared<const std::string>("event: waiting\ndata: " + text(waiting) + "\n\n"));
  } else if (onTheSecond) {
    static const auto idle = std::make_shared<const std::string>(": idle\n\n");
    publish(idle);  // finds clients that went away
  }
  scheduleTick();
}

void MonitorServer::Impl::scheduleTick() {
  sampler.expires_at(sampler.expiry() + kSamplePeriod);
  sampler.async_wait([this](beast::error_code ec) {
    if (!ec) tick();
  });
}

MonitorServer::MonitorServer(const ListenAddress& address, StationMonitor& monitor) {
  const std::string where = (address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host) +
                            ":" + std::to_string(address.port);
  beast::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(address.host, ec);
  if (ec) throw std::invalid_argument("--monitor " + where + ": '" + address.host + "' is not an IP address");
  const tcp::endpoint endpoint(ip, static_cast<unsigned short>(address.port));
  impl_ = std::make_unique<Impl>(monitor, address);
  tcp::acceptor& a = impl_->acceptor;
  a.open(endpoint.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(endpoint, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::invalid_argument("--monitor " + where + ": cannot listen there: " + ec.message());
  url_ = "http://" + where + "/";
  impl_->where = where;
}

MonitorServer::~MonitorServer() {
  // Whatever the clients do: the loop stops after the handler it is in (or
  // before it starts), and destroying it closes every connection.
  impl_->io.stop();
  if (serving_.joinable()) serving_.join();
}

void MonitorServer::start() {
  impl_->accept();
  impl_->sampler.expires_after(std::chrono::seconds(0));
  impl_->scheduleTick();
  serving_ = std::thread([impl = impl_.get()] { impl->io.run(); });
}

}  // namespace anc::live_view
