#include "http/metrics_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdio>
#include <memory>

#include "http/accept_loop.h"
#include "http/conn_limit.h"
#include "http/http_session.h"
#include "http/listen.h"
#include "http/metrics.h"

namespace lumora::service {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A request to the end of its header (a scrape has no body), the wait for
// the next one on a kept-alive connection, and the reply's write.
constexpr auto REQUEST_TIME = std::chrono::seconds(5);

struct Shared {
  MetricsListenOptions opt;
  ConnectionGatePtr gate;
};

struct Session : std::enable_shared_from_this<Session> {
  Session(tcp::socket s, std::shared_ptr<Shared> sh, ConnectionTicket t)
      : stream(std::move(s)), shared(std::move(sh)), ticket(std::move(t)) {}
  beast::tcp_stream stream;
  std::shared_ptr<Shared> shared;
  ConnectionTicket ticket;
  beast::flat_buffer buffer{read_buffer_bytes(0)};
  std::optional<http::request_parser<http::empty_body>> parser;
  http::response<http::string_body> res;

  void read() {
    parser.emplace();
    limit_request(*parser, 0);  // a scrape has no body
    stream.expires_after(REQUEST_TIME);
    async_read_request(stream, buffer, *parser,
                       [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
        ec == net::error::connection_reset || ec == net::error::operation_aborted)
      return close();
    res = {};
    res.version(11);
    res.set(http::field::server, "lumora-server");
    res.set(http::field::cache_control, "no-store");
    bool keep = false;
    if (ec) {
      answer(http::status::bad_request, "text/plain; charset=utf-8", "bad request\n", false);
      return;
    }
    const auto& req = parser->get();
    keep = req.keep_alive();
    const std::string_view path = path_of(sv(req.target()));
    if (path != "/metrics")
      return answer(http::status::not_found, "text/plain; charset=utf-8",
                    "not found: the scrape is at /metrics\n", keep);
    if (req.method() != http::verb::get && req.method() != http::verb::head) {
      res.set(http::field::allow, "GET, HEAD");
      return answer(http::status::method_not_allowed, "text/plain; charset=utf-8", "method: must be GET\n",
                    keep);
    }
    std::string body;
    try {
      body = shared->opt.render();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "lumora-server: metrics: cannot render: %s\n", e.what());
      return answer(http::status::internal_server_error, "text/plain; charset=utf-8", "internal error\n",
                    false);
    }
    const bool head = req.method() == http::verb::head;
    answer(http::status::ok, METRICS_CONTENT_TYPE, head ? std::string() : std::move(body), keep);
  }

  void answer(http::status st, const char* type, std::string body, bool keep) {
    res.result(st);
    res.set(http::field::content_type, type);
    res.keep_alive(keep);
    res.body() = std::move(body);
    res.prepare_payload();
    stream.expires_after(REQUEST_TIME);
    http::async_write(stream, res, [self = shared_from_this(), keep](beast::error_code ec, std::size_t) {
      if (ec || !keep) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }
};

}  // namespace

Result<unsigned short> start_metrics_listener(net::io_context& io, const MetricsListenOptions& opt) {
  if (!opt.render) return fail("the metrics listener has nothing to render");
  beast::error_code ec;
  const auto addr = net::ip::make_address(opt.address, ec);
  if (ec) return fail("not an IP address to listen on: " + opt.address);
  auto shared = std::make_shared<Shared>();
  shared->opt = opt;
  const std::size_t cap = opt.max_connections ? opt.max_connections : 1;
  const std::size_t per_client =
      std::min(cap, opt.max_connections_per_client ? opt.max_connections_per_client : 1);
  shared->gate = make_connection_gate(cap, per_client);
  tcp::acceptor acceptor(io);
  if (const Status l = listen_on(acceptor, tcp::endpoint(addr, opt.port)); !l) return fail(l.reason());
  const unsigned short port = acceptor.local_endpoint().port();
  auto how = std::make_shared<Accepting>(Accepting{.io = io, .gate = shared->gate, .no_delay = false});
  how->start = [shared](tcp::socket socket, const net::ip::address&, ConnectionTicket t) {
    std::make_shared<Session>(std::move(socket), shared, std::move(t))->read();
  };
  how->setup_failed = [](const std::string&) {
    std::fprintf(stderr, "lumora-server: metrics: connection setup failed\n");
  };
  accept_connections(std::make_shared<tcp::acceptor>(std::move(acceptor)), std::move(how));
  return port;
}

}  // namespace lumora::service
