// What the service's three HTTP listeners (the collector, the ndt7 server's
// request before its upgrade, the metrics listener) share in a session: the
// request's limits and its deadline, the replies to a read that failed, the
// JSON error body, the reply's fixed headers, the guard around each step and
// the orderly end of a connection. Each listener keeps its own routes.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "result.h"
#include "rules/request_route.h"

namespace lumora::service {

// Beast's views are boost::string_view here; the rest of the service uses std.
inline std::string_view sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

// A request target's path: the target without its query.
inline std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// The socket under a stream of any layers.
template <class Stream>
boost::asio::ip::tcp::socket& socket_of(Stream& s) {
  return boost::beast::get_lowest_layer(s).socket();
}

// A connection's read buffer for a request whose body may hold `body_bytes`:
// a whole header and body with a margin. A chunk line, chunk extension or
// trailer that would need more is refused.
constexpr std::size_t read_buffer_bytes(std::size_t body_bytes) {
  return MAX_HEADER_BYTES + body_bytes + 1024;
}

// Sets `p` to refuse a header past MAX_HEADER_BYTES and a body past `body_bytes`.
template <class Body>
void limit_request(boost::beast::http::request_parser<Body>& p, std::size_t body_bytes) {
  p.body_limit(body_bytes);
  p.header_limit(MAX_HEADER_BYTES);
}

// Where the header at the start of `bytes` ends (just past its blank line),
// or npos while it has not arrived whole.
std::size_t header_end(std::string_view bytes);

// Whether a header (its bytes up to the end of its blank line) folds a line
// onto the next one (obs-fold: a line that begins with a space or a tab).
bool has_obs_fold(std::string_view header);

// Whether a request's transfer codings are refused: there are some and the
// last is not chunked. Beast would read such a request as having no body,
// where a proxy in front may have read one (RFC 9112 says answer 400).
bool transfer_coding_refused(const boost::beast::http::fields& f);

// Reads one request's header into `parser` from `stream` through `buffer`,
// as http::async_read_header does (the same errors, and `parser` has seen
// whatever arrived when a read fails), and also ends it with
// http::error::bad_obs_fold when the header folds a line, and with
// http::error::bad_transfer_encoding when transfer_coding_refused(): both
// are parse errors, answered 400, before any body is read. The header is
// gathered whole in `buffer` before Beast parses it, so that its bytes can
// be looked at.
template <class Stream, class Body, class Handler>
void async_read_request_header(Stream& stream, boost::beast::flat_buffer& buffer,
                               boost::beast::http::request_parser<Body>& parser, Handler handler) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  const std::string_view have{static_cast<const char*>(buffer.data().data()), buffer.size()};
  const std::size_t end = header_end(have);
  if (end != std::string_view::npos && has_obs_fold(have.substr(0, end))) {
    return boost::asio::post(stream.get_executor(), [h = std::move(handler)]() mutable {
      h(beast::error_code(http::error::bad_obs_fold), std::size_t{0});
    });
  }
  // Whole, or past the header limit (Beast then refuses it as too long).
  if (end != std::string_view::npos || have.size() > MAX_HEADER_BYTES || buffer.size() >= buffer.max_size()) {
    return http::async_read_header(
        stream, buffer, parser,
        [&parser, h = std::move(handler)](beast::error_code ec, std::size_t n) mutable {
          if (!ec && transfer_coding_refused(parser.get())) ec = http::error::bad_transfer_encoding;
          h(ec, n);
        });
  }
  const std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 4096);
  stream.async_read_some(buffer.prepare(room), [&stream, &buffer, &parser, h = std::move(handler)](
                                                   beast::error_code ec, std::size_t n) mutable {
    buffer.commit(n);
    if (!ec) return async_read_request_header(stream, buffer, parser, std::move(h));
    // As Beast's read ends: the parser has seen the bytes that came (so
    // a request that began is told from an idle wait), and a close is
    // the end of the stream, or a request cut short.
    const bool some = buffer.size() > 0;
    if (some) {
      beast::error_code ignored;
      parser.put(buffer.data(), ignored);
    }
    if (ec == boost::asio::error::eof) ec = some ? http::error::partial_message : http::error::end_of_stream;
    h(ec, std::size_t{0});
  });
}

// Reads one whole request as http::async_read does, its header through
// async_read_request_header (with its refusals).
template <class Stream, class Body, class Handler>
void async_read_request(Stream& stream, boost::beast::flat_buffer& buffer,
                        boost::beast::http::request_parser<Body>& parser, Handler handler) {
  async_read_request_header(stream, buffer, parser,
                            [&stream, &buffer, &parser, h = std::move(handler)](boost::beast::error_code ec,
                                                                                std::size_t n) mutable {
                              if (ec || parser.is_done()) return h(ec, n);
                              boost::beast::http::async_read(stream, buffer, parser, std::move(h));
                            });
}

// The body of every JSON refusal: {"message":…,"status":"error"}.
std::string json_error_body(std::string_view message);

// What the exception in flight says, for a log line.
std::string exception_text(std::exception_ptr e);

// Runs one step of a session. Whatever it throws (a fault in a handler,
// memory running out) is handed to `fault` with what it said, and a throw
// from `fault` itself is swallowed: nothing reaches the I/O loop, which
// would take every other connection with it.
template <class Step, class Fault>
void guarded(Step&& step, Fault&& fault) noexcept {
  try {
    step();
  } catch (...) {
    try {
      fault(exception_text(std::current_exception()));
    } catch (...) {
    }
  }
}

// How a read of a request ended.
struct ReadEnd {
  bool timed_out = false;    // the request's deadline cancelled it
  bool got_some = false;     // some of the request had arrived
  bool header_done = false;  // its whole header had
};

// The refusal (status and message) a failed read of a request is answered
// with, under a body limit of `body_bytes` and a time limit of `limit`; nothing
// when the connection is only to be closed: the peer closed or reset it, or
// the wait for a request that never began ran out.
std::optional<Failure> read_refusal(const boost::beast::error_code& ec, const ReadEnd& end,
                                    std::size_t body_bytes, std::chrono::milliseconds limit);

// The time limit of one request, the wait for its first byte included: when
// it runs out, the read is cancelled and `timed_out` set, so that the read's
// end can be answered with a 408; the stream's own expiry, twice as long and
// a second more, is the backstop should that reply stall too.
struct RequestDeadline {
  explicit RequestDeadline(const boost::asio::any_io_executor& ex) : timer(ex) {}
  boost::asio::steady_timer timer;
  bool timed_out = false;
  bool awaiting = false;  // the request is still being read
  std::uint64_t request_no = 0;

  // Starts the limit of the next request read from `stream`; `owner` keeps
  // the stream alive until the timer has fired or been cancelled.
  template <class Stream>
  void arm(Stream& stream, std::chrono::milliseconds limit, std::shared_ptr<void> owner) {
    boost::beast::get_lowest_layer(stream).expires_after(limit * 2 + std::chrono::seconds(1));
    timed_out = false;
    awaiting = true;
    timer.expires_after(limit);
    timer.async_wait(
        [this, &stream, owner = std::move(owner), n = ++request_no](boost::beast::error_code ec) {
          if (ec || !awaiting || n != request_no) return;
          timed_out = true;
          boost::beast::get_lowest_layer(stream).cancel();
        });
  }
  // The request has been read, or the read has ended.
  void disarm() {
    awaiting = false;
    timer.cancel();
  }
};

// The fixed headers of one listener's replies.
struct ReplyHeaders {
  const char* server;         // Server
  const char* cache_control;  // Cache-Control
};

// Makes `res` the reply: after the headers already set on it, Server,
// Content-Type (`content_type` unless one is set), Cache-Control, then
// Connection and Content-Length.
void prepare_reply(boost::beast::http::response<boost::beast::http::string_body>& res, const ReplyHeaders& h,
                   unsigned version, boost::beast::http::status status, const char* content_type,
                   std::string body, bool keep_alive);

// Orderly end of a connection: TLS close_notify (waited for at most 2 s),
// else a FIN; then `then` runs.
template <class Stream, class Then>
void end_gracefully(Stream& stream, Then then) {
  namespace beast = boost::beast;
  if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
    beast::error_code ignored;
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    then();
  } else {
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    stream.async_shutdown([then = std::move(then)](beast::error_code) mutable { then(); });
  }
}

}  // namespace lumora::service
