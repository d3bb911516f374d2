// The collection service's HTTP layer on Boost.Beast: one session per
// connection on its own strand, TLS or plain, with a time limit on the
// handshake and on every request (idle keep-alive waits included), a bounded
// read buffer, and caps on connections at accept.
#include "http/collector.h"

#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "contract.h"
#include "http/conn_limit.h"
#include "http/listen.h"
#include "dashboard/dashboard.h"
#include "http/json_text.h"
#include "rules/rate_limit.h"
#include "rules/upload_budget.h"
#include "http/metrics.h"
#include "rules/request_route.h"
#include "http/tls_profile.h"
#include "rules/validate.h"
#include "wall_clock.h"

namespace lumora::service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;

struct Collector {
  Collector(net::io_context& i, const CollectorOptions& o, Store& s, WriteQueue& q)
      : io(i), opt(o), store(s), queue(q), acceptor(net::make_strand(i)) {}
  net::io_context& io;
  CollectorOptions opt;
  Store& store;
  WriteQueue& queue;
  std::shared_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  RateLimiterPtr limiter;
  UploadBudgetPtr budget;
  DiskGuardPtr disk;
  ConnectionGatePtr gate;
  Clock::time_point accept_backoff_logged{};
  std::atomic<std::int64_t> untrusted_user_logged_ms{0};
  std::atomic<bool> stopping{false};
  std::atomic<long> connections{0};
  std::mutex m;
  std::uint64_t next_id = 0;
  std::unordered_map<std::uint64_t, std::function<void()>> closers;
};

namespace {

constexpr std::string_view LOOKUP_PREFIX = LOOKUP_PATH;
const std::string SUCCESS_BODY = json_text({{REPLY_STATUS, STATUS_SUCCESS}});

// Beast's views are boost::string_view here; the rest of the service uses std.
std::string_view sv(beast::string_view v) { return {v.data(), v.size()}; }

std::string error_body(std::string_view message) {
  return json_text({{REPLY_STATUS, STATUS_ERROR}, {REPLY_MESSAGE, std::string(message)}});
}

// Request target as logged: the route, never a BSSID (a log line also
// carries the client's key) and never a query string.
std::string log_route(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  if (path.substr(0, LOOKUP_PREFIX.size()) == LOOKUP_PREFIX) return std::string(LOOKUP_PREFIX) + ":bssid";
  return loggable(path);
}

void log_line(const std::string& line) {
  std::string l = line;
  l.push_back('\n');
  std::fwrite(l.data(), 1, l.size(), stderr);
}

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto t = std::chrono::system_clock::to_time_t(now);
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

bool is_http_parse_error(const beast::error_code& ec) {
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

template <class Stream>
struct Session : std::enable_shared_from_this<Session<Stream>> {
  Session(std::shared_ptr<Collector> col, Stream&& s, net::ip::address p, ConnectionTicket t)
      : stream(std::move(s)),
        c(std::move(col)),
        peer(p),
        ticket(std::move(t)),
        deadline(stream.get_executor()) {
    ++c->connections;
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    {
      std::lock_guard lock(c->m);
      c->closers.erase(id);
    }
    --c->connections;
  }

  Stream stream;
  beast::flat_buffer buffer{MAX_BUFFER_BYTES};
  std::optional<http::request_parser<http::string_body>> parser;
  Response res;
  std::shared_ptr<Collector> c;
  net::ip::address peer;
  ConnectionTicket ticket;     // this connection's place under the caps
  net::steady_timer deadline;  // of the request being read
  std::uint64_t id = 0;
  bool reading = false;    // waiting for a request: closed at shutdown
  bool timed_out = false;  // the request deadline cancelled the read
  bool awaiting = false;   // the request is still being read
  std::uint64_t request_no = 0;
  bool keep_alive = false;
  bool over_https = TLS;   // the browser's request came over HTTPS
  bool answering = false;  // the reply to this request is being written
  Clock::time_point started;
  std::string log_method = "-", log_target = "-", log_client = "-";
  std::string_view metric_route = "other";

  static constexpr bool TLS = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }

  // Runs one step of reading or answering a request. Whatever it throws (a
  // fault in a handler, memory running out) ends this request with a 500 and
  // a close, and is logged; it never reaches the I/O loop, which would take
  // every other connection with it.
  template <class Step>
  void guarded(Step&& step) {
    try {
      step();
    } catch (const std::exception& e) {
      internal_error(e.what());
    } catch (...) {
      internal_error("unknown exception");
    }
  }

  void internal_error(const std::string& what) noexcept {
    try {
      log_line(utc_now() + " internal error on " + log_method + " " + log_target + ": " + log_text(what));
      // Half a reply already sent, or no request read: only a close is left.
      if (answering || !parser || !parser->got_some()) return drop();
      reply(http::status::internal_server_error,
            error_body("server: internal error; the request was not completed"), true);
    } catch (...) {
      drop();
    }
  }

  void start() {
    std::weak_ptr<Session> weak = this->shared_from_this();
    {
      std::lock_guard lock(c->m);
      id = ++c->next_id;
      c->closers[id] = [weak] {
        if (auto s = weak.lock())
          net::post(s->stream.get_executor(), [s] {
            if (s->reading) s->tcp().cancel();
          });
      };
    }
    if constexpr (TLS) {
      tcp().expires_after(c->opt.tls_handshake_timeout);
      stream.async_handshake(ssl::stream_base::server,
                             [self = this->shared_from_this()](beast::error_code ec) {
                               if (ec) return self->drop();
                               self->do_read();
                             });
    } else {
      do_read();
    }
  }

  void do_read() {
    if (c->stopping) return finish();
    parser.emplace();
    parser->body_limit(MAX_BODY_BYTES);
    parser->header_limit(MAX_HEADER_BYTES);
    reading = true;
    timed_out = false;
    answering = false;
    log_method = log_target = log_client = "-";
    metric_route = "other";
    // The request deadline answers 408 to a request that has begun; the
    // stream's own expiry is the backstop should that reply stall too.
    tcp().expires_after(c->opt.request_timeout * 2 + std::chrono::seconds(1));
    deadline.expires_after(c->opt.request_timeout);
    awaiting = true;
    deadline.async_wait([self = this->shared_from_this(), n = ++request_no](beast::error_code ec) {
      if (ec || !self->awaiting || n != self->request_no) return;
      self->timed_out = true;
      self->tcp().cancel();
    });
    http::async_read_header(stream, buffer, *parser,
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              self->guarded([&] { self->on_header(ec); });
                            });
  }

  void on_header(beast::error_code ec) {
    reading = false;
    started = Clock::now();
    if (ec) return on_read_error(ec);
    auto& req = parser->get();
    log_method = loggable(sv(req.method_string()));
    log_target = log_route(sv(req.target()));
    metric_route = collector_route(sv(req.target()));
    if (beast::iequals(req[http::field::expect], "100-continue")) {
      static const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
      net::async_write(stream, net::buffer(CONTINUE),
                       [self = this->shared_from_this()](beast::error_code wec, std::size_t) {
                         if (wec) return self->drop();
                         self->guarded([&] { self->read_body(); });
                       });
      return;
    }
    read_body();
  }

  void read_body() {
    http::async_read(stream, buffer, *parser,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->awaiting = false;
                       self->deadline.cancel();
                       self->guarded([&] {
                         if (ec) return self->on_read_error(ec);
                         if (const auto& hook = self->c->opt.before_handle)
                           hook(sv(self->parser->get().target()));
                         self->handle();
                       });
                     });
  }

  void on_read_error(beast::error_code ec) {
    awaiting = false;
    deadline.cancel();
    if (timed_out) {
      if (!parser->got_some()) return drop();  // an idle keep-alive wait ended
      return reply(http::status::request_timeout,
                   error_body("request: must arrive whole within " +
                              std::to_string(c->opt.request_timeout.count()) + " ms"),
                   true);
    }
    if (ec == http::error::buffer_overflow || ec == http::error::header_limit) {
      if (!parser->is_header_done())
        return reply(http::status::request_header_fields_too_large,
                     error_body("headers: must be at most " + std::to_string(MAX_HEADER_BYTES) +
                                " bytes; received more"),
                     true);
      return reply(http::status::bad_request,
                   error_body("body: a chunk line, chunk extension or trailer must end within " +
                              std::to_string(MAX_BUFFER_BYTES) + " bytes"),
                   true);
    }
    if (ec == http::error::body_limit)
      return reply(
          http::status::payload_too_large,
          error_body("body: must be at most " + std::to_string(MAX_BODY_BYTES) + " bytes; received more"),
          true);
    if (is_http_parse_error(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
      return reply(http::status::bad_request,
                   error_body("request: must be well-formed HTTP/1.1; " + ec.message()), true);
    drop();  // closed by the peer, timed out, or cancelled at shutdown
  }

  // 429 with Retry-After: a limit on this client's requests or runs.
  void too_many(long wait, const std::string& message) {
    res = {};
    res.set(http::field::retry_after, std::to_string(wait));
    reply(http::status::too_many_requests, error_body(message), false, false);
  }

  void handle() {
    auto& req = parser->get();
    const auto client = client_address(peer, sv(req["X-Real-IP"]), c->opt.trusted_proxies);
    const std::string key = voter_key(c->opt.secret, client, c->opt.clients);
    log_client = key.substr(0, 12);
    // The trusted proxy ended TLS: the browser's request came over HTTPS.
    over_https =
        TLS || (in_any(peer, c->opt.trusted_proxies) && beast::iequals(req["X-Forwarded-Proto"], "https"));
    const std::string_view target = sv(req.target());
    const std::string_view path = target.substr(0, target.find('?'));
    const auto method = req.method();

    const Endpoint endpoint = endpoint_of(path, c->opt.dashboard != nullptr);
    if (endpoint == Endpoint::Health) {
      if (method != http::verb::get)
        return method_not_allowed("GET", "method: must be GET; received " + log_method);
      return reply(http::status::ok, R"({"status":"ok"})");
    }
    if (endpoint == Endpoint::NotFound)
      return reply(http::status::not_found, error_body("path: no such endpoint; received " + loggable(path)));
    if (endpoint == Endpoint::Dashboard && !c->opt.dashboard_nets.empty() &&
        !in_any(client, c->opt.dashboard_nets))
      return reply(http::status::forbidden, error_body("dashboard: not reachable from this network"));
    if (const long wait = rate_take(*c->limiter, key, Clock::now()))
      return too_many(wait,
                      "rate: too many requests from this client; retry after " + std::to_string(wait) + " s");
    if (endpoint == Endpoint::Dashboard) return serve_dashboard(key);
    auto checked = check_request(endpoint, sv(req.method_string()), path, sv(req[http::field::content_type]),
                                 req.body());
    if (!checked) {
      if (checked.failure().status == 405)
        return method_not_allowed(allowed_method(endpoint), checked.reason());
      return reply(static_cast<http::status>(checked.failure().status), error_body(checked.reason()));
    }
    if (auto* l = std::get_if<LookupOf>(&*checked)) {
      // The lookup runs on the store's reader threads, away from the I/O
      // threads that also carry the ndt7 tests; the reply is written back
      // on this session's strand.
      store_lookup_async(c->store, l->bssid,
                         [self = this->shared_from_this()](lumora::Result<Lookup> found) mutable {
                           auto ex = self->stream.get_executor();
                           net::dispatch(ex, [self = std::move(self), found = std::move(found)] {
                             self->guarded([&] { self->lookup_done(found); });
                           });
                         });
      return;
    }
    // Only clients inside the campus networks vote, and only their uploads
    // qualify a vote: three cloud machines cannot label an access point.
    const bool campus = inside_campus(client, c->opt.clients);
    Write w = std::move(std::get<Write>(*checked));
    if (!campus && std::holds_alternative<Vote>(w))
      return reply(http::status::forbidden,
                   error_body("vote: counts only from the campus networks; received a vote from "
                              "outside them"));
    if (const auto full = disk_refusal(*c->disk, Clock::now()))
      return reply(http::status::insufficient_storage, error_body(*full));
    if (auto* m = std::get_if<Measurement>(&w)) {
      m->received_at_ms = now_ms();
      if (const long wait = budget_take(*c->budget, key, m->received_at_ms))
        return too_many(wait, "budget: one client may store at most " + std::to_string(c->opt.daily_uploads) +
                                  " runs a day; retry after " + std::to_string(wait) + " s");
      if (campus) m->voter_key = key;
    } else if (auto* v = std::get_if<Vote>(&w)) {
      // A client's vote is held to the registry's rules for voters.
      Vote rec = std::move(*v);
      rec.received_at_ms = now_ms();
      rec.voter_key = key;
      w = ClientVote{std::move(rec), c->opt.vote_rules};
    }
    const bool queued =
        enqueue_write(c->queue, std::move(w),
                      [self = this->shared_from_this()](const lumora::Result<WriteStored>& outcome) {
                        net::post(self->stream.get_executor(),
                                  [self, outcome] { self->guarded([&] { self->write_done(outcome); }); });
                      });
    if (!queued) {
      res = {};
      res.set(http::field::retry_after, "1");
      reply(http::status::service_unavailable, error_body("queue: the service is busy; retry shortly"), false,
            false);
    }
  }

  // The dashboard answers on its own threads; the reply comes back here.
  void serve_dashboard(const std::string& key) {
    auto& req = parser->get();
    DashboardRequest dr{std::string(sv(req.method_string())), std::string(sv(req.target())),
                        std::string(sv(req[http::field::cookie])),
                        std::string(sv(req[http::field::content_type])), req.body()};
    dr.client = key;
    dr.origin = std::string(sv(req[http::field::origin]));
    dr.sec_fetch_site = std::string(sv(req["Sec-Fetch-Site"]));
    dr.host = std::string(sv(req[http::field::host]));
    dr.tls = over_https;
    if (!c->opt.dashboard_user_header.empty()) {
      const auto user = sv(req[c->opt.dashboard_user_header]);
      if (!user.empty() && in_any(peer, c->opt.trusted_proxies)) {
        dr.proxy_user = std::string(user);
        if (!c->opt.dashboard_group_header.empty())
          dr.proxy_groups = std::string(sv(req[c->opt.dashboard_group_header]));
      } else if (!user.empty()) {
        // Anyone can send the header; only the proxy's counts. Logged at
        // most once a minute, so a flood cannot fill the log.
        count_untrusted_user_header(c->opt.metrics);
        const std::int64_t now = now_ms();
        std::int64_t last = c->untrusted_user_logged_ms.load();
        if (now - last >= 60000 && c->untrusted_user_logged_ms.compare_exchange_strong(last, now))
          log_line(utc_now() + " ignored " + loggable(c->opt.dashboard_user_header) +
                   " from a peer that is not a trusted proxy: client=" + log_client);
      }
    }
    dashboard_handle_async(
        *c->opt.dashboard, std::move(dr), [self = this->shared_from_this()](DashboardReply r) {
          net::post(self->stream.get_executor(), [self, r = std::move(r)]() mutable {
            self->guarded([&] {
              self->res = {};
              for (const auto& [k, v] : r.headers) self->res.set(k, v);
              self->res.set(http::field::content_type, r.content_type);
              self->reply(static_cast<http::status>(r.status), std::move(r.body), false, false);
            });
          });
        });
  }

  void lookup_done(const lumora::Result<Lookup>& found) {
    if (!found) {
      count_read_error(c->opt.metrics);
      return store_unavailable(found.reason());
    }
    if (found->building)
      return reply(http::status::ok, json_text({{LOOKUP_CONFIRMED, true}, {LOOKUP_BUILDING, *found->building}}));
    reply(http::status::ok, json_text({{LOOKUP_CONFIRMED, false}}));
  }

  void write_done(const lumora::Result<WriteStored>& outcome) {
    if (!outcome) return store_unavailable(outcome.reason());
    if (outcome->refused) return reply(http::status::forbidden, error_body(*outcome->refused));
    reply(http::status::ok, SUCCESS_BODY);
  }

  void store_unavailable(const std::string& err) {
    log_line(utc_now() + " store error: " + err);
    res = {};
    res.set(http::field::retry_after, "1");
    reply(http::status::service_unavailable, error_body("store: the database is unavailable; retry shortly"),
          false, false);
  }

  // 405 with the Allow header naming the one accepted method.
  void method_not_allowed(const char* allow, const std::string& message) {
    res = {};
    res.set(http::field::allow, allow);
    reply(http::status::method_not_allowed, error_body(message), false, false);
  }

  // Sends `body` as the reply. `fresh` false keeps headers already set on res.
  void reply(http::status st, std::string body, bool close = false, bool fresh = true) {
    // An answer that comes after a 500 already went out is dropped.
    if (answering) return;
    if (fresh) res = {};
    const unsigned version = parser && parser->is_header_done() ? parser->get().version() : 11;
    keep_alive = !close && !c->stopping && parser && parser->is_header_done() && parser->get().keep_alive();
    res.version(version);
    res.result(st);
    res.set(http::field::server, "lumora-server");
    if (res[http::field::content_type].empty()) res.set(http::field::content_type, JSON_MEDIA_TYPE);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    count_request(c->opt.metrics, MetricsListener::collector, metric_route, static_cast<int>(st),
                  std::chrono::duration<double>(Clock::now() - started).count());
    if (c->opt.log_requests) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
      char tail[96];
      std::snprintf(tail, sizeof tail, " %d %zuB %lld.%03lldms client=", static_cast<int>(st),
                    res.body().size(), static_cast<long long>(us / 1000), static_cast<long long>(us % 1000));
      // The client is named only beside a refusal, never beside a stored
      // run: the log cannot tie a student's key to a run's time.
      log_line(utc_now() + " " + log_method + " " + log_target + tail +
               (static_cast<int>(st) >= 400 ? log_client : std::string("-")));
    }
    tcp().expires_after(c->opt.request_timeout);
    answering = true;
    http::async_write(stream, res, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->drop();
      self->guarded([&] {
        if (!self->keep_alive) return self->finish();
        self->do_read();
      });
    });
  }

  // Orderly end of the connection (TLS close_notify, then FIN).
  void finish() {
    if constexpr (TLS) {
      tcp().expires_after(std::chrono::seconds(2));
      stream.async_shutdown([self = this->shared_from_this()](beast::error_code) { self->drop(); });
    } else {
      beast::error_code ignored;
      tcp().socket().shutdown(tcp::socket::shutdown_send, ignored);
      drop();
    }
  }

  void drop() {
    awaiting = false;
    deadline.cancel();
    beast::error_code ignored;
    tcp().socket().close(ignored);
  }
};

void do_accept(const std::shared_ptr<Collector>& c);

// Checks every 20 ms whether the last connection has ended.
void poll_stopped(Collector& c, std::shared_ptr<net::steady_timer> timer, Clock::time_point deadline,
                  std::shared_ptr<std::function<void()>> done) {
  if (c.connections == 0 || Clock::now() >= deadline) return (*done)();
  timer->expires_after(std::chrono::milliseconds(20));
  timer->async_wait(
      [&c, timer, deadline, done](beast::error_code) { poll_stopped(c, timer, deadline, done); });
}

void retry_accept_later(const std::shared_ptr<Collector>& c) {
  auto timer =
      std::make_shared<net::steady_timer>(c->acceptor.get_executor(), std::chrono::milliseconds(100));
  timer->async_wait([c, timer](beast::error_code) { do_accept(c); });
}

void do_accept(const std::shared_ptr<Collector>& c) {
  if (c->stopping) return;
  c->acceptor.async_accept(net::make_strand(c->io), [c](beast::error_code ec, tcp::socket sock) {
    if (c->stopping || ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors or memory: wait rather than spin. One line a
      // minute at most.
      const auto now = Clock::now();
      if (now - c->accept_backoff_logged > std::chrono::minutes(1)) {
        c->accept_backoff_logged = now;
        log_line(utc_now() + " accept failed: " + ec.message() + "; retrying in 100 ms");
      }
      return retry_accept_later(c);
    }
    beast::error_code ignored;
    const auto peer = sock.remote_endpoint(ignored).address();
    // Over a cap the connection is closed at once: no TLS state, no reply.
    auto ticket = admit(c->gate, peer, in_any(peer, c->opt.trusted_proxies));
    if (!ticket) {
      sock.close(ignored);
      return do_accept(c);
    }
    sock.set_option(tcp::no_delay(true), ignored);
    // A connection that cannot be set up (no memory for its TLS state) is
    // closed; accepting goes on either way.
    try {
      if (c->tls) {
        auto s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
            c, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), *c->tls), peer,
            std::move(ticket));
        s->start();
      } else {
        auto s = std::make_shared<Session<beast::tcp_stream>>(c, beast::tcp_stream(std::move(sock)), peer,
                                                              std::move(ticket));
        s->start();
      }
    } catch (const std::exception& e) {
      log_line(utc_now() + " connection setup failed: " + log_text(e.what()));
    }
    do_accept(c);
  });
}

}  // namespace

lumora::Result<CollectorStarted> start_collector(net::io_context& io, const CollectorOptions& opt,
                                                 Store& store, WriteQueue& queue) {
  CollectorStarted out;
  auto c = std::make_shared<Collector>(io, opt, store, queue);
  beast::error_code ec;
  const auto addr = net::ip::make_address(opt.address, ec);
  if (ec) {
    return lumora::fail("not an IP address to listen on: " + opt.address);
  }
  if (opt.secret.empty()) {
    return lumora::fail("no voter-key secret");
  }
  if (opt.cert_file.empty() != opt.key_file.empty()) {
    return lumora::fail("TLS needs both a certificate file and a key file");
  }
  if (opt.cert_file.empty()) {
    if (!addr.is_loopback()) {
      return lumora::fail(
          "plain HTTP is served only on a loopback address behind a reverse proxy; "
          "give a TLS certificate and key to listen on " +
          opt.address);
    }
  } else {
    auto tls = make_server_tls(opt.cert_file, opt.key_file);
    if (!tls) return lumora::fail(tls.reason());
    c->tls = std::move(tls).take();
  }
  c->limiter = make_rate_limiter(opt.rate_per_second, opt.rate_burst);
  c->budget = make_upload_budget(opt.daily_uploads);
  c->disk = make_disk_guard(opt.disk_space, opt.min_free_bytes);
  c->gate = make_connection_gate(opt.max_connections ? opt.max_connections : default_connection_cap(),
                                 opt.max_connections_per_client);
  if (const Status l = listen_on(c->acceptor, tcp::endpoint(addr, opt.port)); !l) {
    return lumora::fail(l.reason());
  }
  out.port = c->acceptor.local_endpoint().port();
  do_accept(c);
  out.collector = c;
  return out;
}

std::size_t collector_connections(const Collector& c) {
  return static_cast<std::size_t>(std::max(0L, c.connections.load()));
}

void stop_collector(Collector& c, std::chrono::milliseconds grace, std::function<void()> done) {
  c.stopping = true;
  net::post(c.acceptor.get_executor(), [&c] {
    beast::error_code ignored;
    c.acceptor.close(ignored);
  });
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard lock(c.m);
    for (auto& [id, f] : c.closers) closers.push_back(f);
  }
  for (auto& f : closers) f();
  auto timer = std::make_shared<net::steady_timer>(c.io);
  auto finished = std::make_shared<std::function<void()>>(std::move(done));
  net::post(c.io, [&c, timer, deadline = Clock::now() + grace, finished] {
    poll_stopped(c, timer, deadline, finished);
  });
}

}  // namespace lumora::service
