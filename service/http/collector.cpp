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

#include "http/accept_loop.h"
#include "contract.h"
#include "http/conn_limit.h"
#include "http/http_session.h"
#include "http/listen.h"
#include "dashboard/dashboard.h"
#include "rules/json_text.h"
#include "rules/admission.h"
#include "rules/rate_limit.h"
#include "rules/upload_budget.h"
#include "http/metrics.h"
#include "rules/request_route.h"
#include "http/tls_profile.h"
#include "rules/validate.h"
#include "base/log_escape.h"
#include "base/wall_clock.h"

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
  UploadBudgetPtr budget;         // per client
  UploadBudgetPtr prefix_budget;  // per IPv6 /64 or IPv4 /24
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

constexpr ReplyHeaders REPLY_HEADERS{"lumora-server", "no-store"};

// Request target as logged: the route, never a BSSID (a log line also
// carries the client's key) and never a query string.
std::string log_route(std::string_view target) {
  const std::string_view path = path_of(target);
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
  beast::flat_buffer buffer{read_buffer_bytes(MAX_BODY_BYTES)};
  std::optional<http::request_parser<http::string_body>> parser;
  Response res;
  std::shared_ptr<Collector> c;
  net::ip::address peer;
  ConnectionTicket ticket;   // this connection's place under the caps
  RequestDeadline deadline;  // of the request being read
  std::uint64_t id = 0;
  bool reading = false;  // waiting for a request: closed at shutdown
  bool keep_alive = false;
  bool over_https = TLS;   // the browser's request came over HTTPS
  bool answering = false;  // the reply to this request is being written
  Clock::time_point started;
  std::string log_method = "-", log_target = "-", log_client = "-";
  std::string_view metric_route = "other";
  // The daily runs this request's upload has taken, given back when its
  // write is not queued or not stored.
  struct Charged {
    std::string client, prefix;  // the budgets' keys; empty: none taken
    std::int64_t at_ms = 0;
  } charged;
  Endpoint endpoint = Endpoint::NotFound;  // of the request being answered

  static constexpr bool TLS = !std::is_same_v<Stream, beast::tcp_stream>;

  beast::tcp_stream& tcp() { return beast::get_lowest_layer(stream); }

  // Runs one step of reading or answering a request. Whatever it throws (a
  // fault in a handler, memory running out) ends this request with a 500 and
  // a close, and is logged.
  template <class Step>
  void guarded(Step&& step) {
    service::guarded(step, [this](const std::string& what) { internal_error(what); });
  }

  void internal_error(const std::string& what) noexcept {
    try {
      log_line(utc_now() + " internal error on " + log_method + " " + log_target + ": " + what);
      // Half a reply already sent, or no request read: only a close is left.
      if (answering || !parser || !parser->got_some()) return drop();
      reply(http::status::internal_server_error,
            json_error_body("server: internal error; the request was not completed"), true);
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
    limit_request(*parser, MAX_BODY_BYTES);
    reading = true;
    answering = false;
    log_method = log_target = log_client = "-";
    metric_route = "other";
    charged = {};
    endpoint = Endpoint::NotFound;
    // The request deadline answers 408 to a request that has begun.
    deadline.arm(stream, c->opt.request_timeout, this->shared_from_this());
    async_read_request_header(stream, buffer, *parser,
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
                       self->deadline.disarm();
                       self->guarded([&] {
                         if (ec) return self->on_read_error(ec);
                         if (const auto& hook = self->c->opt.before_handle)
                           hook(sv(self->parser->get().target()));
                         self->handle();
                       });
                     });
  }

  void on_read_error(beast::error_code ec) {
    deadline.disarm();
    const ReadEnd end{deadline.timed_out, parser->got_some(), parser->is_header_done()};
    if (const auto f = read_refusal(ec, end, MAX_BODY_BYTES, c->opt.request_timeout))
      return reply(static_cast<http::status>(f->status), json_error_body(f->reason), true);
    drop();  // closed by the peer, an idle wait ended, or cancelled at shutdown
  }

  // Answers a refusal with its status and message: a 405 names the
  // endpoint's one method in Allow, a refusal that may be retried its wait
  // in Retry-After.
  void refuse(const lumora::Failure& f) {
    res = {};
    if (f.status == 405) res.set(http::field::allow, allowed_method(endpoint));
    if (f.retry_after_s > 0) res.set(http::field::retry_after, std::to_string(f.retry_after_s));
    reply(static_cast<http::status>(f.status), json_error_body(f.reason), false, false);
  }

  // Asks the limits the rules reach, one at a time, until they decide.
  // `m` is the upload to store, if the request is one: its received time is
  // the one its budgets are counted at. A run taken for a request refused
  // after all is given back.
  lumora::Status admit(AdmissionFacts f, const std::string& key, const std::string& prefix, Measurement* m) {
    for (;;) {
      Admission a = admission(f);
      switch (a.ask) {
        case Limit::none:
          if (!a.verdict) give_back_runs();
          return std::move(a.verdict);
        case Limit::rate:
          f.rate_wait = rate_take(*c->limiter, key, Clock::now());
          break;
        case Limit::disk:
          f.disk_asked = true;
          f.disk = disk_refusal(*c->disk, Clock::now());
          break;
        case Limit::budget:
          m->received_at_ms = now_ms();
          f.budget_wait = budget_take(*c->budget, key, m->received_at_ms);
          charged.at_ms = m->received_at_ms;
          if (*f.budget_wait == 0) charged.client = key;
          break;
        case Limit::prefix_budget:
          f.prefix_wait = budget_take(*c->prefix_budget, prefix, m->received_at_ms);
          if (*f.prefix_wait == 0) charged.prefix = prefix;
          break;
      }
    }
  }

  void handle() {
    auto& req = parser->get();
    const auto resolved = client_address(peer, sv(req["X-Real-IP"]), c->opt.trusted_proxies);
    if (!resolved) return refuse(resolved.failure());
    const auto& client = *resolved;
    const std::string key = voter_key(c->opt.secret, client, c->opt.clients);
    const std::string prefix = prefix_key(c->opt.secret, client);
    log_client = key.substr(0, 12);
    // The trusted proxy ended TLS: the browser's request came over HTTPS.
    over_https =
        TLS || (in_any(peer, c->opt.trusted_proxies) && beast::iequals(req["X-Forwarded-Proto"], "https"));
    const std::string_view target = sv(req.target());
    const std::string_view path = path_of(target);

    endpoint = endpoint_of(path, c->opt.dashboard != nullptr);
    if (endpoint == Endpoint::Health) {
      if (req.method() != http::verb::get)
        return refuse(lumora::refused(405, "method: must be GET; received " + log_method));
      return reply(http::status::ok, R"({"status":"ok"})");
    }
    if (endpoint == Endpoint::NotFound)
      return reply(http::status::not_found,
                   json_error_body("path: no such endpoint; received " + loggable(path)));
    AdmissionFacts facts;
    facts.endpoint = endpoint;
    facts.dashboard_reachable = c->opt.dashboard_nets.empty() || in_any(client, c->opt.dashboard_nets);
    const bool campus = inside_campus(client, c->opt.clients);
    facts.campus = campus;
    facts.daily_uploads = c->opt.daily_uploads;
    facts.daily_uploads_per_prefix = c->opt.daily_uploads_per_prefix;
    std::optional<lumora::Result<CheckedRequest>> checked;
    Measurement* upload = nullptr;
    if (endpoint != Endpoint::Dashboard) {
      checked = check_request(endpoint, sv(req.method_string()), path, sv(req[http::field::content_type]),
                              req.body());
      if (!*checked) {
        facts.request = (*checked).failure();
      } else if (auto* w = std::get_if<Write>(&**checked)) {
        upload = std::get_if<Measurement>(w);
        facts.measurement = upload != nullptr;
        facts.vote = std::holds_alternative<Vote>(*w);
      }
    }
    if (const lumora::Status admitted = admit(std::move(facts), key, prefix, upload); !admitted)
      return refuse(admitted.failure());
    if (endpoint == Endpoint::Dashboard) return serve_dashboard(key);
    if (auto* l = std::get_if<LookupOf>(&**checked)) {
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
    Write w = std::move(std::get<Write>(**checked));
    if (auto* m = std::get_if<Measurement>(&w)) {
      // Only campus clients' uploads qualify their votes.
      if (campus) m->voter_key = key;
      if (m->bssid) m->client_tag = run_client_tag(c->opt.secret, key, *m->bssid);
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
      give_back_runs();
      lumora::Failure busy = lumora::refused(503, "queue: the service is busy; retry shortly");
      busy.retry_after_s = 1;
      refuse(busy);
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

  // Gives back the daily runs this request took: its upload was refused,
  // not queued or not stored.
  void give_back_runs() {
    if (!charged.client.empty()) budget_give_back(*c->budget, charged.client, charged.at_ms);
    if (!charged.prefix.empty()) budget_give_back(*c->prefix_budget, charged.prefix, charged.at_ms);
    charged = {};
  }

  void write_done(const lumora::Result<WriteStored>& outcome) {
    if (!outcome || outcome->refused) give_back_runs();
    // The floor, reached while the write waited for its batch, answers as at
    // admission.
    if (!outcome && outcome.failure().status == 507) return refuse(outcome.failure());
    if (!outcome) return store_unavailable(outcome.reason());
    if (outcome->refused) return reply(http::status::forbidden, json_error_body(*outcome->refused));
    reply(http::status::ok, SUCCESS_BODY);
  }

  void store_unavailable(const std::string& err) {
    log_line(utc_now() + " store error: " + log_escaped(err));
    lumora::Failure down = lumora::refused(503, "store: the database is unavailable; retry shortly");
    down.retry_after_s = 1;
    refuse(down);
  }

  // Sends `body` as the reply. `fresh` false keeps headers already set on res.
  void reply(http::status st, std::string body, bool close = false, bool fresh = true) {
    // An answer that comes after a 500 already went out is dropped.
    if (answering) return;
    if (fresh) res = {};
    const unsigned version = parser && parser->is_header_done() ? parser->get().version() : 11;
    keep_alive = !close && !c->stopping && parser && parser->is_header_done() && parser->get().keep_alive();
    prepare_reply(res, REPLY_HEADERS, version, st, JSON_MEDIA_TYPE, std::move(body), keep_alive);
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
    end_gracefully(stream, [self = this->shared_from_this()] { self->drop(); });
  }

  void drop() {
    deadline.disarm();
    beast::error_code ignored;
    tcp().socket().close(ignored);
  }
};

// Checks every 20 ms whether the last connection has ended.
void poll_stopped(Collector& c, std::shared_ptr<net::steady_timer> timer, Clock::time_point deadline,
                  std::shared_ptr<std::function<void()>> done) {
  if (c.connections == 0 || Clock::now() >= deadline) return (*done)();
  timer->expires_after(std::chrono::milliseconds(20));
  timer->async_wait(
      [&c, timer, deadline, done](beast::error_code) { poll_stopped(c, timer, deadline, done); });
}

// Accepting until the collector stops: TLS or plain sessions, trusted
// proxies counted against the total only.
void start_accepting(const std::shared_ptr<Collector>& c) {
  auto how = std::make_shared<Accepting>(Accepting{.io = c->io, .gate = c->gate});
  how->shared_address = [c](const net::ip::address& peer) { return in_any(peer, c->opt.trusted_proxies); };
  how->stopping = [c] { return c->stopping.load(); };
  how->start = [c](tcp::socket sock, const net::ip::address& peer, ConnectionTicket ticket) {
    if (c->tls) {
      using Tls = beast::ssl_stream<beast::tcp_stream>;
      std::make_shared<Session<Tls>>(c, Tls(beast::tcp_stream(std::move(sock)), *c->tls), peer,
                                     std::move(ticket))
          ->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(c, beast::tcp_stream(std::move(sock)), peer,
                                                   std::move(ticket))
          ->start();
    }
  };
  how->setup_failed = [](const std::string& what) {
    log_line(utc_now() + " connection setup failed: " + what);
  };
  how->accept_failed = [c](const beast::error_code& ec) {
    // One line a minute at most.
    const auto now = Clock::now();
    if (now - c->accept_backoff_logged > std::chrono::minutes(1)) {
      c->accept_backoff_logged = now;
      log_line(utc_now() + " accept failed: " + ec.message() + "; retrying in 100 ms");
    }
  };
  accept_connections(std::shared_ptr<tcp::acceptor>(c, &c->acceptor), std::move(how));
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
  c->prefix_budget = make_upload_budget(opt.daily_uploads_per_prefix);
  c->disk = opt.disk_guard ? opt.disk_guard : make_disk_guard(opt.disk_space, opt.min_free_bytes);
  c->gate = make_connection_gate(opt.max_connections ? opt.max_connections : default_connection_cap(),
                                 opt.max_connections_per_client);
  if (const Status l = listen_on(c->acceptor, tcp::endpoint(addr, opt.port)); !l) {
    return lumora::fail(l.reason());
  }
  out.port = c->acceptor.local_endpoint().port();
  start_accepting(c);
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
