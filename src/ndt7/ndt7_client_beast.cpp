// The ndt7 WebSocket transport on Boost.Beast over Asio and OpenSSL.
// Each test runs on a private io_context on the caller's thread; every wait
// is bounded: the name lookup and connect, the TLS and WebSocket handshakes,
// each silence of the server, and the test as a whole.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ndt7/ndt7_client.h"
#include "platform/tcp_rtt.h"

namespace lumora {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

using PlainWs = websocket::stream<beast::tcp_stream>;
using SecureWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

constexpr std::size_t MAX_TEXT_MESSAGE = 1 << 16;  // Measurement messages are small
constexpr std::size_t READ_CHUNK = 256 * 1024;

std::chrono::steady_clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string ca_file_of(const Ndt7ClientOptions& opt) {
  if (!opt.ca_file.empty()) return opt.ca_file;
  const char* env = std::getenv("SSL_CERT_FILE");
  return env != nullptr ? env : "";
}

Status load_ca(ssl::context& ctx, const Ndt7ClientOptions& opt) {
  const std::string ca = ca_file_of(opt);
  if (ca.empty()) return fail("no CA bundle (SSL_CERT_FILE is not set)");
  beast::error_code ec;
  ctx.load_verify_file(ca, ec);
  if (ec) return fail("cannot load the CA bundle " + ca + ": " + ec.message());
  ctx.set_verify_mode(ssl::verify_peer);
  return Done{};
}

std::string host_header(const ndt7::Url& u) {
  const bool v6 = u.host.find(':') != std::string::npos;
  const std::string host = v6 ? "[" + u.host + "]" : u.host;
  const bool default_port = (u.scheme == "wss" && u.port == "443") || (u.scheme == "ws" && u.port == "80");
  return default_port ? host : host + ":" + u.port;
}

template <class Ws>
tcp::socket& socket_of(Ws& ws) {
  return beast::get_lowest_layer(ws).socket();
}

// One test on one connection. The stream type is PlainWs or SecureWs.
template <class Ws>
class Session {
 public:
  Session(net::io_context& io, Ws& ws, const Ndt7ClientOptions& opt, bool download)
      : io_(io), ws_(ws), opt_(opt), download_(download), deadline_(io), ticker_(io), read_buf_(READ_CHUNK) {}

  // Runs the whole test: bytes, seconds and the server's figures, or why
  // it failed before moving any data.
  Ndt7Test run(double connect_ms) {
    start_ = Clock::now();
    last_data_ = start_;
    const double limit = download_ ? opt_.download_max_s : opt_.upload_s + opt_.read_timeout_s;
    deadline_.expires_after(seconds(limit));
    deadline_.async_wait([this](beast::error_code ec) {
      if (ec || done_) return;
      hit_deadline_ = true;
      beast::error_code ignored;
      socket_of(ws_).shutdown(tcp::socket::shutdown_both, ignored);
      socket_of(ws_).close(ignored);
    });
    ws_.read_message_max(ndt7::MAX_ACCEPTED_MESSAGE_BYTES);
    ws_.auto_fragment(false);
    ws_.write_buffer_bytes(256 * 1024);
    // Any silence longer than the read limit ends the test.
    // (pings at half the limit keep a server that only listens in the test).
    ws_.set_option(websocket::stream_base::timeout{seconds(opt_.handshake_timeout_s),
                                                   seconds(opt_.read_timeout_s), true});
    read_next();
    if (download_) tick();
    if (!download_) {
      sample_rtt();
      payload_.resize(ndt7::MAX_MESSAGE_BYTES);
      std::mt19937_64 rng(std::random_device{}());
      for (std::size_t i = 0; i + 8 <= payload_.size(); i += 8) {
        const std::uint64_t v = rng();
        std::memcpy(payload_.data() + i, &v, 8);
      }
      write_next();
    }
    io_.restart();
    io_.run();

    // A test that moved data keeps it, whatever ended it.
    if (!error_ && bytes_ == 0) return error_.failure();
    Ndt7Transfer out;
    out.bytes = bytes_;
    out.seconds = std::chrono::duration<double>(last_data_ - start_).count();
    out.connect_ms = connect_ms;
    out.min_rtt_us = min_rtt_us_;
    out.last_server = last_server_;
    out.server_rtt = std::move(server_rtt_);
    out.client_rtt = std::move(client_rtt_);
    return out;
  }

 private:
  void read_next() {
    ws_.async_read_some(net::buffer(read_buf_),
                        [this](beast::error_code ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(beast::error_code ec, std::size_t n) {
    if (ec) {
      // A close frame is the normal end; anything else is an abrupt close
      // or a time-out, which keeps what was measured so far.
      if (ec != websocket::error::closed && !hit_deadline_) {
        error_ = fail(ec == beast::error::timeout ? "the server stopped answering"
                                                  : "the connection broke: " + ec.message());
      }
      stop_timers();
      return;
    }
    ++reads_;
    if (ws_.got_text()) {
      if (text_.size() + n > MAX_TEXT_MESSAGE) {
        error_ = fail("the server sent an oversized text message");
        return abort();
      }
      text_.append(reinterpret_cast<const char*>(read_buf_.data()), n);
      if (ws_.is_message_done()) {
        on_measurement();
        text_.clear();
      }
    } else if (download_) {
      bytes_ += n;
      last_data_ = Clock::now();
      // Wake for about 5 ms of data at a time rather than for every packet.
      const double secs = std::chrono::duration<double>(last_data_ - start_).count();
      const double per_5ms = secs > 0 ? static_cast<double>(bytes_) / secs * 0.005 : 0;
      set_low_watermark(static_cast<int>(std::clamp(per_5ms, 1.0, 65536.0)));
    }
    // Binary data in an upload is against the protocol; it is not counted.
    read_next();
  }

  // The kernel wakes the reader only once `bytes` are waiting (SO_RCVLOWAT):
  // at high rates this saves most of the per-packet wake-ups.
  void set_low_watermark(int bytes) {
    if (bytes == low_watermark_) return;
    low_watermark_ = bytes;
    beast::error_code ignored;
    socket_of(ws_).set_option(net::socket_base::receive_low_watermark(bytes), ignored);
  }

  // Every 20 ms without a completed read, any waiting bytes (a Measurement,
  // the close frame, a slowing link) wake the reader again.
  void tick() {
    ticker_.expires_after(std::chrono::milliseconds(20));
    ticker_.async_wait([this](beast::error_code ec) {
      if (ec || done_) return;
      if (reads_ == 0) set_low_watermark(1);
      reads_ = 0;
      tick();
    });
  }

  // The upload's own view of the link: the kernel's round-trip estimate
  // of this socket, the sender's, every sample interval while it sends.
  void sample_rtt() {
    ticker_.expires_after(seconds(opt_.rtt_sample_interval_s));
    ticker_.async_wait([this](beast::error_code ec) {
      if (ec || done_ || Clock::now() - start_ >= seconds(opt_.upload_s)) return;
      if (const auto rtt = tcp_smoothed_rtt_us(socket_of(ws_).native_handle())) {
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start_);
        client_rtt_.push_back({us.count(), *rtt});
      }
      sample_rtt();
    });
  }

  void on_measurement() {
    const std::optional<ndt7::Measurement> m = ndt7::parse_measurement(text_);
    if (!m || m->origin == "client") return;
    if (m->min_rtt_us && *m->min_rtt_us > 0 && download_) {
      if (!min_rtt_us_ || *m->min_rtt_us < *min_rtt_us_) min_rtt_us_ = m->min_rtt_us;
    }
    if (const std::optional<RttSample> s = ndt7::rtt_sample(*m)) server_rtt_.push_back(*s);
    last_server_ = m;
  }

  void write_next() {
    if (Clock::now() - start_ >= seconds(opt_.upload_s)) {
      ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
      return;
    }
    message_size_ = ndt7::next_message_size(message_size_, bytes_);
    ws_.binary(true);
    ws_.async_write(net::buffer(payload_.data(), message_size_), [this](beast::error_code ec, std::size_t n) {
      if (ec) return;  // the read side reports why
      bytes_ += n;
      last_data_ = Clock::now();
      write_next();
    });
  }

  void abort() {
    beast::error_code ignored;
    socket_of(ws_).close(ignored);
    stop_timers();
  }

  // Ends the timers for good. A timer that has already expired but whose
  // handler is still queued is not stopped by cancel(): its handler runs
  // with success, so the handlers check `done_` too. Without that, a ticker
  // that re-arms itself would keep io_.run() from ever returning.
  void stop_timers() {
    done_ = true;
    deadline_.cancel();
    ticker_.cancel();
  }

  net::io_context& io_;
  Ws& ws_;
  const Ndt7ClientOptions& opt_;
  bool download_;
  net::steady_timer deadline_;
  net::steady_timer ticker_;
  std::vector<unsigned char> read_buf_;
  std::vector<unsigned char> payload_;
  std::string text_;
  Clock::time_point start_{}, last_data_{};
  std::uint64_t bytes_ = 0;
  std::size_t message_size_ = ndt7::MIN_MESSAGE_BYTES;
  std::optional<std::int64_t> min_rtt_us_;
  std::optional<ndt7::Measurement> last_server_;
  std::vector<RttSample> server_rtt_;
  std::vector<RttSample> client_rtt_;
  Status error_ = Done{};  // what ended the test early, if anything did
  bool hit_deadline_ = false;
  bool done_ = false;
  int low_watermark_ = 1;
  unsigned reads_ = 0;
};

// Lookup and connect, bounded together by the connect limit: how long the
// TCP connect took, in ms.
Result<double> connect_tcp(net::io_context& io, beast::tcp_stream& stream, const ndt7::Url& u,
                           const Ndt7ClientOptions& opt) {
  tcp::resolver resolver(io);
  beast::error_code ec;
  tcp::resolver::results_type endpoints;
  resolver.async_resolve(u.host, u.port, [&](beast::error_code e, tcp::resolver::results_type r) {
    ec = e;
    endpoints = std::move(r);
  });
  io.restart();
  io.run_for(seconds(opt.connect_timeout_s));
  if (!io.stopped()) {
    resolver.cancel();
    io.restart();
    io.run();
    return fail("looking up " + u.host + " timed out");
  }
  if (ec) return fail("cannot look up " + u.host + ": " + ec.message());
  const auto t0 = Clock::now();
  stream.expires_after(seconds(opt.connect_timeout_s));
  stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
  io.restart();
  io.run();
  if (ec == beast::error::timeout) return fail("connecting to " + host_header(u) + " timed out");
  if (ec) return fail("cannot connect to " + host_header(u) + ": " + ec.message());
  const double connect_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  beast::error_code ignored;
  stream.socket().set_option(tcp::no_delay(true), ignored);
  return connect_ms;
}

// The WebSocket upgrade with ndt7's subprotocol; the server must accept it.
template <class Ws>
Status ws_handshake(net::io_context& io, Ws& ws, const ndt7::Url& u, const Ndt7ClientOptions& opt) {
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout{seconds(opt.handshake_timeout_s),
                                                websocket::stream_base::none(), false});
  const std::string agent = opt.client_name + "/" + opt.client_version + " (ndt7)";
  ws.set_option(websocket::stream_base::decorator([agent](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, ndt7::SUBPROTOCOL);
    req.set(http::field::user_agent, agent);
  }));
  websocket::response_type res;
  beast::error_code ec;
  ws.async_handshake(res, host_header(u), u.target, [&](beast::error_code e) { ec = e; });
  io.restart();
  io.run();
  if (ec == websocket::error::upgrade_declined) {
    const auto retry = res[http::field::retry_after];
    return fail(ndt7::refusal_reason(res.result_int(), std::string_view(retry.data(), retry.size())));
  }
  if (ec == beast::error::timeout) return fail("the server did not answer the WebSocket handshake");
  if (ec) return fail("the WebSocket handshake failed: " + ec.message());
  if (res[http::field::sec_websocket_protocol] != ndt7::SUBPROTOCOL) {
    return fail("the server did not agree to the ndt7 subprotocol");
  }
  return Done{};
}

// A failure here is one before the WebSocket was set up: a refusal.
Result<Ndt7Test> run_test(const Ndt7ClientOptions& opt, const std::string& url, bool download) {
  const std::optional<ndt7::Url> u = ndt7::parse_url(url);
  if (!u || (u->scheme != "ws" && u->scheme != "wss")) return fail("not a WebSocket address");
  net::io_context io;
  if (u->scheme == "ws") {
    PlainWs ws(io);
    const Result<double> connected = connect_tcp(io, beast::get_lowest_layer(ws), *u, opt);
    if (!connected) return connected.failure();
    if (const Status up = ws_handshake(io, ws, *u, opt); !up) return up.failure();
    return Session<PlainWs>(io, ws, opt, download).run(*connected);
  }
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (const Status loaded = load_ca(ctx, opt); !loaded) return loaded.failure();
  SecureWs ws(io, ctx);
  const Result<double> connected = connect_tcp(io, beast::get_lowest_layer(ws), *u, opt);
  if (!connected) return connected.failure();
  SSL* ssl_handle = ws.next_layer().native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const bool literal = ndt7::is_ip_literal(u->host);
  const int name_ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, u->host.c_str())
                              : X509_VERIFY_PARAM_set1_host(param, u->host.c_str(), 0);
  if (name_ok != 1 || (!literal && SSL_set_tlsext_host_name(ssl_handle, u->host.c_str()) != 1)) {
    return fail("cannot set up certificate checks for " + u->host);
  }
  beast::error_code ec;
  beast::get_lowest_layer(ws).expires_after(seconds(opt.handshake_timeout_s));
  ws.next_layer().async_handshake(ssl::stream_base::client, [&](beast::error_code e) { ec = e; });
  io.restart();
  io.run();
  if (ec == beast::error::timeout) return fail("the server did not answer the TLS handshake");
  if (ec) return fail("TLS handshake with " + u->host + " failed: " + ec.message());
  if (const Status up = ws_handshake(io, ws, *u, opt); !up) return up.failure();
  return Session<SecureWs>(io, ws, opt, download).run(*connected);
}

}  // namespace

Status ndt7_prepare_tls(const Ndt7ClientOptions& opt) {
  ssl::context ctx(ssl::context::tls_client);
  return load_ca(ctx, opt);
}

Result<Ndt7Test> ndt7_download(const Ndt7ClientOptions& opt, const std::string& url) {
  return run_test(opt, url, true);
}

Result<Ndt7Test> ndt7_upload(const Ndt7ClientOptions& opt, const std::string& url) {
  return run_test(opt, url, false);
}

}  // namespace lumora
