// ndt7 server on Boost.Beast: one strand per connection, TLS or plain
// (loopback only), a Locate-compatible discovery endpoint, and Measurement
// messages with the kernel's TCP statistics.
#include "ndt7/ndt7_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "http/accept_loop.h"
#include "http/conn_limit.h"
#include "http/http_session.h"
#include "http/listen.h"
#include "rules/json_text.h"
#include "http/metrics.h"
#include "ndt7_rules.h"
#include "ndt7/ndt7_tcpinfo.h"
#include "rules/rate_limit.h"
#include "rules/request_route.h"
#include "http/tls_profile.h"

namespace lumora::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using ndt7::DOWNLOAD_PATH;
using ndt7::LOCATE_PATH;
using ndt7::MAX_ACCEPTED_MESSAGE_BYTES;
using ndt7::MAX_MESSAGE_BYTES;
using ndt7::MIN_MESSAGE_BYTES;
using ndt7::next_message_size;
using ndt7::SUBPROTOCOL;
using ndt7::UPLOAD_PATH;
constexpr auto WS_TIMEOUT = std::chrono::seconds(10);
constexpr auto GRACE = std::chrono::seconds(5);
// The request before the upgrade has no use for a body; a small one is read
// and ignored.
constexpr std::size_t MAX_NDT7_BODY_BYTES = 8192;
constexpr ReplyHeaders REPLY_HEADERS{"lumora-ndt7", "no-cache"};

struct Shared {
  Ndt7Options opt;
  std::shared_ptr<ssl::context> tls;   // null: plain ws://
  std::vector<unsigned char> payload;  // MAX_MESSAGE_BYTES random bytes
  unsigned short port = 0;
  std::chrono::microseconds test_length{0};
  std::chrono::microseconds interval{0};
  ConnectionGatePtr connections;
  ConnectionGatePtr tests;  // one per client address
  RateLimiterPtr starts;    // test starts per address
};

// One line on stderr, "lumora-server: ndt7: " first.
void log_line(const std::string& s) {
  const std::string line = "lumora-server: ndt7: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::atomic<std::uint64_t> g_connection_counter{0};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The Sec-WebSocket-Protocol header lists ndt7's subprotocol.
bool offers_subprotocol(std::string_view header) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    if (trim(header.substr(0, comma)) == SUBPROTOCOL) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  const std::string a = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(ep.port());
}

// ---- one ndt7 test over an accepted WebSocket -------------------------------

template <class Stream>
class TestSession : public std::enable_shared_from_this<TestSession<Stream>> {
 public:
  TestSession(Stream&& stream, std::shared_ptr<const Shared> shared, bool download,
              ConnectionTicket connection, ConnectionTicket test)
      : ws_(std::move(stream)),
        shared_(std::move(shared)),
        connection_(std::move(connection)),
        test_(std::move(test)),
        download_(download),
        deadline_(ws_.get_executor()),
        ticker_(ws_.get_executor()) {}

  void start(http::request<http::string_body> req) {
    req_ = std::move(req);
    beast::get_lowest_layer(ws_).expires_never();  // the WebSocket timeouts take over
    ws_.set_option(websocket::stream_base::timeout{WS_TIMEOUT, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, SUBPROTOCOL);
      res.set(http::field::server, "lumora-ndt7");
    }));
    ws_.read_message_max(MAX_ACCEPTED_MESSAGE_BYTES);
    ws_.auto_fragment(false);
    ws_.async_accept(req_, [self = this->shared_from_this()](beast::error_code ec) {
      self->guarded([&] { self->on_accept(ec); });
    });
  }

 private:
  // Runs one step of the test. Whatever it throws ends this test's
  // connection and is logged; the other connections and the process go on.
  template <class Step>
  void guarded(Step&& step) {
    service::guarded(step, [this](const std::string& what) {
      log_line("internal error in a " + std::string(download_ ? "download" : "upload") + " test: " + what);
      abort();
    });
  }

  void on_accept(beast::error_code ec) {
    if (ec) return;
    start_ = Clock::now();
    uuid_ = "lumora-" + std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
            std::to_string(++g_connection_counter);
    try {
      client_ = endpoint_text(socket_of(ws_).remote_endpoint());
      server_ = endpoint_text(socket_of(ws_).local_endpoint());
    } catch (const std::exception&) {
      // The endpoints only label the measurements.
    }
    // A peer that stops reading or never closes is dropped after the grace time.
    deadline_.expires_after(shared_->test_length + GRACE);
    deadline_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (!e) self->abort();
    });
    read_next();
    if (download_) {
      sample_download();
      send_next();
    } else {
      tick();
    }
  }

  void abort() {
    finished_ = true;
    beast::error_code ignored;
    socket_of(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    socket_of(ws_).close(ignored);
    ticker_.cancel();
  }

  // The test is over once the server starts the close: its place under the
  // one-test-per-client cap is given back then, not when the close handshake
  // ends, since a client may open its next test (the upload after the
  // download) as soon as it reads the close.
  void end_test() { test_.reset(); }

  void finish() {
    finished_ = true;
    end_test();
    deadline_.cancel();
    ticker_.cancel();
  }

  std::chrono::microseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
  }

  std::string measurement_text() {
    const std::int64_t us = elapsed().count();
    nlohmann::json m;
    m["AppInfo"] = {{"ElapsedTime", us},
                    {"NumBytes", static_cast<std::int64_t>(download_ ? sent_ : received_)}};
    m["ConnectionInfo"] = {{"Client", client_}, {"Server", server_}, {"UUID", uuid_}};
    m["Origin"] = "server";
    m["Test"] = download_ ? "download" : "upload";
    TcpInfoSample t;
    if (read_tcp_info(socket_of(ws_).native_handle(), t)) {
      m["TCPInfo"] = {{"BusyTime", t.busy_time_us},
                      {"BytesAcked", t.bytes_acked},
                      {"BytesReceived", t.bytes_received},
                      {"BytesSent", t.bytes_sent},
                      {"BytesRetrans", t.bytes_retrans},
                      {"DeliveryRate", t.delivery_rate},
                      {"MinRTT", t.min_rtt_us},
                      {"RTT", t.rtt_us},
                      {"RTTVar", t.rtt_var_us},
                      {"SndCwnd", t.snd_cwnd},
                      {"ElapsedTime", us}};
    }
    return json_text(m);
  }

  // Reads whatever the client sends: its Measurement messages, the close
  // handshake and, in the upload, the binary payload it counts.
  void read_next() {
    ws_.async_read_some(net::buffer(read_buf_),
                        [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
                          self->guarded([&] { self->on_read(ec, n); });
                        });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec) {
      finish();  // closed by the peer, reset, or aborted
      return;
    }
    if (!ws_.got_text()) {
      if (download_) {
        abort();  // binary data against the direction of the test
        return;
      }
      received_ += n;
    }
    read_next();
  }

  // Download: a Measurement taken every interval on a timer. Taking it
  // between two binary writes instead would space the samples by however
  // long a write waits for room in the socket's buffer: over a deep queue,
  // most of a second. It is sent after the write under way, with the time
  // it was taken in it.
  void sample_download() {
    ticker_.expires_after(shared_->interval);
    ticker_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (e || self->finished_) return;
      self->guarded([&] {
        if (self->elapsed() >= self->shared_->test_length) return;
        self->pending_.push_back(self->measurement_text());
        self->sample_download();
      });
    });
  }

  // Download: binary messages and the Measurements taken meanwhile, then
  // the close.
  void send_next() {
    if (finished_) return;
    if (!pending_.empty()) {
      text_ = std::move(pending_.front());
      pending_.pop_front();
      ws_.text(true);
      ws_.async_write(net::buffer(text_),
                      [self = this->shared_from_this()](beast::error_code e, std::size_t) {
                        if (e) return self->finish();
                        self->guarded([&] { self->send_next(); });
                      });
      return;
    }
    if (Clock::now() - start_ >= shared_->test_length) {
      end_test();
      ws_.async_close(websocket::close_code::normal, [self = this->shared_from_this()](beast::error_code) {});
      return;
    }
    message_size_ = next_message_size(message_size_, sent_);
    ws_.binary(true);
    ws_.async_write(net::buffer(shared_->payload.data(), message_size_),
                    [self = this->shared_from_this()](beast::error_code e, std::size_t n) {
                      if (e) return self->finish();
                      self->sent_ += n;
                      self->guarded([&] { self->send_next(); });
                    });
  }

  // Upload: a Measurement every interval, then the close.
  void tick() {
    ticker_.expires_after(shared_->interval);
    ticker_.async_wait([self = this->shared_from_this()](beast::error_code e) {
      if (e || self->finished_) return;
      self->guarded([&] {
        if (self->elapsed() >= self->shared_->test_length) {
          self->end_test();
          self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {});
          return;
        }
        self->text_ = self->measurement_text();
        self->ws_.text(true);
        self->ws_.async_write(net::buffer(self->text_), [self](beast::error_code e2, std::size_t) {
          if (e2) return self->finish();
          self->guarded([&] { self->tick(); });
        });
      });
    });
  }

  websocket::stream<Stream> ws_;
  std::shared_ptr<const Shared> shared_;
  ConnectionTicket connection_, test_;  // places under the caps, held to the end
  bool download_;
  net::steady_timer deadline_;
  net::steady_timer ticker_;
  http::request<http::string_body> req_;
  Clock::time_point start_{};
  std::deque<std::string> pending_;  // download Measurements not sent yet
  std::string uuid_, client_, server_;
  std::string text_;
  std::array<unsigned char, 64 * 1024> read_buf_{};
  std::size_t message_size_ = MIN_MESSAGE_BYTES;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  bool finished_ = false;
};

// ---- the HTTP request before the upgrade ------------------------------------

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  HttpSession(Stream&& stream, std::shared_ptr<const Shared> shared, net::ip::address peer,
              ConnectionTicket ticket)
      : stream_(std::move(stream)),
        shared_(std::move(shared)),
        peer_(peer),
        ticket_(std::move(ticket)),
        deadline_(stream_.get_executor()) {}

  void start() {
    limit_request(parser_, MAX_NDT7_BODY_BYTES);
    // The deadline answers 408 to a request that has begun.
    deadline_.arm(stream_, shared_->opt.request_timeout, this->shared_from_this());
    async_read_request(stream_, buf_, parser_,
                       [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                         self->read_at_ = Clock::now();
                         self->deadline_.disarm();
                         self->guarded([&] {
                           if (ec) return self->on_read_error(ec);
                           self->on_request();
                         });
                       });
  }

 private:
  // Runs the answering of the request. Whatever it throws (a fault in a
  // handler, memory running out) is logged and answered with a 500 and a
  // close; it never reaches the I/O loop, which would take every other
  // connection with it.
  template <class Step>
  void guarded(Step&& step) {
    service::guarded(step, [this](const std::string& what) { internal_error(what); });
  }

  void internal_error(const std::string& what) noexcept {
    try {
      log_line("internal error on " + log_text(method_) + " " + log_text(path_) + ": " + what);
      // Half a reply sent, or the connection handed to a test: nothing
      // more can be said on it.
      if (answering_ || handed_over_) return;
      res_ = {};
      reply(version_, http::status::internal_server_error, "application/json",
            json_error_body("server: internal error; the request was not completed"));
    } catch (...) {
      beast::error_code ignored;
      if (!handed_over_) socket_of(stream_).close(ignored);
    }
  }

  void on_request() {
    http::request<http::string_body> req = parser_.release();
    const std::string_view target = sv(req.target());
    const std::string_view path = path_of(target);
    method_ = std::string(req.method_string());
    path_ = std::string(path);
    version_ = req.version();
    if (shared_->opt.before_handle) shared_->opt.before_handle(target);
    // Behind a trusted proxy the client is the one its X-Real-IP names.
    const auto resolved = client_address(peer_, sv(req["X-Real-IP"]), shared_->opt.trusted_proxies);
    if (!resolved) return refuse(req.version(), resolved.failure());
    const net::ip::address client = *resolved;
    const bool is_test = path == DOWNLOAD_PATH || path == UPLOAD_PATH;
    if (is_test && websocket::is_upgrade(req)) {
      const auto offered = req[http::field::sec_websocket_protocol];
      if (!offers_subprotocol(sv(offered))) {
        return reply(req.version(), http::status::bad_request, "text/plain",
                     "missing WebSocket subprotocol net.measurementlab.ndt.v7\n");
      }
      const std::string address = client.to_string();
      if (const long wait = rate_take(*shared_->starts, address, Clock::now())) {
        count_ndt7_refused(shared_->opt.metrics, "rate");
        Failure f =
            refused(429, "rate: at most " + starts_text() + " tests a minute from one address; retry after " +
                             std::to_string(wait) + " s");
        f.retry_after_s = wait;
        return refuse(req.version(), f);
      }
      ConnectionTicket test = admit(shared_->tests, client);
      if (!test) {
        count_ndt7_refused(shared_->opt.metrics, "busy");
        Failure f = refused(503, "busy: " + std::to_string(shared_->opt.max_tests) +
                                     " tests at once, one per client; retry after " +
                                     std::to_string(retry_after_s()) + " s");
        f.retry_after_s = retry_after_s();
        return refuse(req.version(), f);
      }
      handed_over_ = true;
      count_request(shared_->opt.metrics, MetricsListener::ndt7, ndt7_route(path), 101, since_read());
      std::make_shared<TestSession<Stream>>(std::move(stream_), shared_, path == DOWNLOAD_PATH,
                                            std::move(ticket_), std::move(test))
          ->start(std::move(req));
      return;
    }
    if (is_test) {
      return reply(req.version(), http::status::bad_request, "text/plain", "WebSocket upgrade required\n");
    }
    if (path == LOCATE_PATH && req.method() == http::verb::get) {
      return reply(req.version(), http::status::ok, "application/json", locate_body(req));
    }
    reply(req.version(), http::status::not_found, "text/plain", "not found\n");
  }

  std::string starts_text() const {
    const double n = shared_->opt.starts_per_minute;
    return n == std::floor(n) ? std::to_string(static_cast<long>(n)) : std::to_string(n);
  }

  // Seconds until a test running now has surely ended.
  long retry_after_s() const { return static_cast<long>(std::ceil(shared_->opt.test_seconds)) + 1; }

  void on_read_error(beast::error_code ec) {
    const ReadEnd end{deadline_.timed_out, parser_.got_some(), parser_.is_header_done()};
    const unsigned v = end.header_done ? parser_.get().version() : 11;
    if (const auto f = read_refusal(ec, end, MAX_NDT7_BODY_BYTES, shared_->opt.request_timeout))
      return refuse(v, *f);
    // Closed by the peer, reset, or a wait for a request that never began:
    // nothing to answer.
  }

  // A refusal as JSON, with Retry-After when it names a wait.
  void refuse(unsigned version, const Failure& f) {
    if (f.retry_after_s > 0) res_.set(http::field::retry_after, std::to_string(f.retry_after_s));
    reply(version, static_cast<http::status>(f.status), "application/json", json_error_body(f.reason));
  }

  std::string locate_body(const http::request<http::string_body>& req) const {
    std::string host(req[http::field::host]);
    if (host.empty()) {
      const bool v6 = shared_->opt.address.find(':') != std::string::npos;
      host = (v6 ? "[" + shared_->opt.address + "]" : shared_->opt.address) + ":" +
             std::to_string(shared_->port);
    }
    // A trusted proxy that ended TLS says so: the client reaches this
    // server through it over wss://.
    const bool over_tls = shared_->tls || (in_any(peer_, shared_->opt.trusted_proxies) &&
                                           beast::iequals(req["X-Forwarded-Proto"], "https"));
    const std::string scheme = over_tls ? "wss" : "ws";
    nlohmann::json urls;
    urls[scheme + "://" + DOWNLOAD_PATH] = scheme + "://" + host + DOWNLOAD_PATH;
    urls[scheme + "://" + UPLOAD_PATH] = scheme + "://" + host + UPLOAD_PATH;
    nlohmann::json result = {{"machine", shared_->opt.machine},
                             {"location", {{"city", "this machine"}, {"country", ""}}},
                             {"urls", urls}};
    return json_text({{"results", nlohmann::json::array({result})}});
  }

  double since_read() const { return std::chrono::duration<double>(Clock::now() - read_at_).count(); }

  void reply(unsigned version, http::status status, const char* content_type, std::string body) {
    count_request(shared_->opt.metrics, MetricsListener::ndt7, ndt7_route(path_), static_cast<int>(status),
                  since_read());
    prepare_reply(res_, REPLY_HEADERS, version, status, content_type, std::move(body), false);
    beast::get_lowest_layer(stream_).expires_after(shared_->opt.request_timeout);
    answering_ = true;
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code e, std::size_t) {
      if (!e) self->shutdown();
    });
  }

  void shutdown() {
    end_gracefully(stream_, [self = this->shared_from_this()] {});
  }

  Stream stream_;
  std::shared_ptr<const Shared> shared_;
  net::ip::address peer_;
  ConnectionTicket ticket_;
  RequestDeadline deadline_;  // of the request
  Clock::time_point read_at_ = Clock::now();
  bool answering_ = false;     // the reply is being written
  bool handed_over_ = false;   // the connection now belongs to a test
  std::string method_, path_;  // of the request read, for the log
  unsigned version_ = 11;
  beast::flat_buffer buf_{read_buffer_bytes(MAX_NDT7_BODY_BYTES)};
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> res_;
};

// ---- accepting ----------------------------------------------------------------

// Sets up one accepted connection: the TLS handshake, then the request.
void start_session(const std::shared_ptr<const Shared>& shared, tcp::socket socket,
                   const net::ip::address& peer, ConnectionTicket ticket) {
  if (shared->tls) {
    auto stream = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(std::move(socket), *shared->tls);
    beast::get_lowest_layer(*stream).expires_after(shared->opt.tls_handshake_timeout);
    stream->async_handshake(ssl::stream_base::server, [stream, shared, peer, ticket = std::move(ticket)](
                                                          beast::error_code e) mutable {
      if (e) return;
      try {
        std::make_shared<HttpSession<beast::ssl_stream<beast::tcp_stream>>>(std::move(*stream), shared, peer,
                                                                            std::move(ticket))
            ->start();
      } catch (...) {
        log_line("connection setup failed: " + exception_text(std::current_exception()));
      }
    });
  } else {
    std::make_shared<HttpSession<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)), shared, peer,
                                                     std::move(ticket))
        ->start();
  }
}

bool is_loopback_address(const net::ip::address& a) { return a.is_loopback(); }

}  // namespace

lumora::Result<Ndt7Started> start_ndt7_server(net::io_context& io, const Ndt7Options& opt) {
  Ndt7Started out;
  auto shared = std::make_shared<Shared>();
  shared->opt = opt;
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(opt.address, ec);
  if (ec) {
    return lumora::fail("not an IP address: " + opt.address);
  }
  if (!opt.cert_file.empty() || !opt.key_file.empty()) {
    auto tls = make_server_tls(opt.cert_file, opt.key_file);
    if (!tls) return lumora::fail(tls.reason());
    shared->tls = std::move(tls).take();
  } else if (!is_loopback_address(address)) {
    return lumora::fail("plain ws:// is served on loopback only; give a certificate and key");
  }
  if (!(opt.test_seconds > 0) || opt.test_seconds > 60) {
    return lumora::fail("the test length must be between 0 and 60 seconds");
  }
  if (opt.max_tests == 0 || opt.max_connections_per_client == 0 || opt.tls_handshake_timeout.count() <= 0 ||
      opt.request_timeout.count() <= 0) {
    return lumora::fail("the test cap, the per-client connection cap and the time limits must be positive");
  }
  shared->connections = make_connection_gate(
      opt.max_connections ? opt.max_connections : default_connection_cap(), opt.max_connections_per_client);
  shared->tests = make_connection_gate(opt.max_tests, 1);
  shared->starts = make_rate_limiter(opt.starts_per_minute / 60.0, opt.starts_per_minute);
  const double interval = opt.measurement_interval_s > 0 ? opt.measurement_interval_s : 0.25;
  shared->test_length = std::chrono::microseconds(static_cast<std::int64_t>(opt.test_seconds * 1e6));
  shared->interval = std::chrono::microseconds(static_cast<std::int64_t>(interval * 1e6));

  shared->payload.resize(MAX_MESSAGE_BYTES);
  std::mt19937_64 rng(std::random_device{}());
  for (std::size_t i = 0; i + 8 <= shared->payload.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(shared->payload.data() + i, &v, 8);
  }

  tcp::acceptor acceptor(io);
  if (const Status l = listen_on(acceptor, tcp::endpoint(address, opt.port)); !l) {
    return lumora::fail(l.reason());
  }
  out.port = acceptor.local_endpoint().port();
  shared->port = out.port;
  out.connections = [gate = shared->connections] { return gate_held(gate); };
  out.tests_running = [gate = shared->tests] { return gate_held(gate); };
  auto how = std::make_shared<Accepting>(Accepting{.io = io, .gate = shared->connections});
  // A trusted proxy speaks for many clients: its connections count against
  // the total only.
  how->shared_address = [proxies = shared->opt.trusted_proxies](const net::ip::address& peer) {
    return in_any(peer, proxies);
  };
  how->start = [shared = std::shared_ptr<const Shared>(std::move(shared))](
                   tcp::socket socket, const net::ip::address& peer, ConnectionTicket ticket) {
    start_session(shared, std::move(socket), peer, std::move(ticket));
  };
  how->setup_failed = [](const std::string& what) { log_line("connection setup failed: " + what); };
  accept_connections(std::make_shared<tcp::acceptor>(std::move(acceptor)), std::move(how));
  return out;
}

}  // namespace lumora::service
