// Both servers against hostile clients on loopback, over real TLS with the
// test CA: framing that never ends, bodies that never arrive, handshakes that
// stall, too many connections from one address and ndt7 tests over the cap.
// Each case names the status it must get (0: closed without a reply) and
// whether the connection must be closed after it. Also the TLS profile and
// the operator settings' bounds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dashboard/dashboard.h"
#include "http/metrics_server.h"
#include "ndt7/ndt7_server.h"
#include "rules/settings.h"
#include "ndt7/ndt7_protocol.h"
#include "service_testkit.h"
#include "result_text.h"
#include "test_paths.h"

namespace lumora {
namespace {

using namespace lumora::testkit;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Serves as the servers' request time limit and as the base of the expected window for the stalled
// requests: 1.5 s gives a reply between 1.4 s and 3.0 s after the connect. Changing it moves both
// together.
constexpr auto REQUEST_LIMIT = milliseconds(1500);
// Also sets the window for the stalled handshake case, 0.5 s to 2.1 s. The cap test on the ndt7
// server has to finish its extra connection within this time, because its held connections are
// dropped when it runs out.
constexpr auto HANDSHAKE_LIMIT = milliseconds(600);
// The cap test opens exactly this many silent connections and expects the next one to be refused.
// The table tests run one attack at a time, so they stay below it as long as the server releases
// what it closed.
constexpr std::size_t PER_CLIENT = 4;

// What a hostile connection met.
struct Outcome {
  int status = 0;  // 0: no reply
  std::string body;
  std::string retry_after;
  bool closed = false;  // the server ended the connection
  double seconds = 0;   // from connect to the end of the reply (or the close)
  std::string error;
};

// One hostile client: connects from `source`, does the TLS handshake unless
// `handshake` is false, sends `prelude` (`piece` bytes per TLS record; 0: in
// one), then `filler` over and over (up to `max_filler` bytes) while reading
// whatever comes back. The write and the read run side by side on one
// thread, as a real client would.
struct Attack {
  std::string prelude;
  std::size_t piece = 0;
  std::string filler;
  std::size_t max_filler = 0;
  bool handshake = true;
  // Any 127.x.x.x address is loopback on Linux, so binding to different ones lets one machine pose
  // as several clients to the per-address limits.
  std::string source = "127.0.0.1";
};

Attack sending(std::string prelude, std::string filler = "", std::size_t max_filler = 0) {
  Attack a;
  a.prelude = std::move(prelude);
  a.filler = std::move(filler);
  a.max_filler = max_filler;
  return a;
}

// Connects and shakes hands with blocking calls, then queues one chain of writes and one chain of
// reads on `io` and runs them until both end. Failures are returned in the Outcome instead of
// thrown: no TCP connection leaves `closed` false, while a failed TLS handshake counts as closed
// with status 0.
Outcome run_attack(unsigned short port, const Attack& a) {
  Outcome out;
  net::io_context io;
  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(std::string(LUMORA_TEST_PKI) + "/ca.pem");
  ctx.set_verify_mode(ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(io, ctx);
  auto& tcp_layer = beast::get_lowest_layer(stream);
  // Taken before the connect, so `seconds` covers the TCP and TLS setup too. A server time limit
  // that starts after the accept therefore can't appear shorter than it was.
  const auto t0 = Clock::now();
  try {
    const tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
    tcp_layer.socket().open(ep.protocol());
    // Port 0 lets the system pick the client port; the address is what the server counts the
    // connection under. The bind has to come before the connect, or the system would choose the
    // address itself.
    tcp_layer.socket().bind(tcp::endpoint(net::ip::make_address(a.source), 0));
    tcp_layer.socket().connect(ep);
  } catch (const std::exception& e) {
    out.error = e.what();
    return out;
  }
  // Beast applies this deadline to the asynchronous reads and writes under io.run(). It lies above
  // the largest at_most_s of 5 s, so a server that stays silent fails the time check of its case
  // instead of hanging the test.
  tcp_layer.expires_after(std::chrono::seconds(12));
  if (!a.handshake) {
    // Say nothing; the server must hang up on its own.
    char byte;
    beast::error_code ec;
    // Reads from the raw socket below TLS and blocks until the server acts. An orderly close
    // arrives as eof and an abrupt one as connection_reset; both count as hanging up.
    tcp_layer.socket().read_some(net::buffer(&byte, 1), ec);
    out.closed = ec == net::error::eof || ec == net::error::connection_reset;
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!ec) out.error = "the server sent bytes to a client that never said hello";
    return out;
  }
  beast::error_code hec;
  stream.handshake(ssl::stream_base::client, hec);
  // A connection over the per-address cap ends here: TCP connects, the server closes, and the
  // handshake fails. Status stays 0, which is what the cap test looks for.
  if (hec) {
    out.closed = true;
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    out.error = "handshake: " + hec.message();
    return out;
  }
  std::size_t sent = 0;
  bool write_done = false;
  // Each completed write starts the next through this std::function, which captures itself and the
  // locals by reference. That holds because io.run() returns before any of them goes out of scope.
  std::function<void()> write_more = [&] {
    // The limit is checked before a write, and each write sends the whole filler: 1 << 20 bytes of
    // a 4096-byte filler are 256 writes. The test for an empty filler matters because zero-byte
    // writes would never move `sent` forward.
    if (sent >= a.max_filler || a.filler.empty()) {
      write_done = true;
      return;
    }
    net::async_write(stream, net::buffer(a.filler), [&](beast::error_code ec, std::size_t n) {
      sent += n;
      // A write error just ends the flood. The server may well reply and close while filler is
      // still on its way, so the result is left to the read side.
      if (ec) {
        write_done = true;
        return;
      }
      write_more();
    });
  };
  std::size_t prelude_sent = 0;
  std::function<void()> write_prelude = [&] {
    // The filler starts only after the whole prelude is out, so it continues the prelude's last
    // line or chunk without a gap. An empty prelude goes straight to the filler.
    if (prelude_sent == a.prelude.size()) return write_more();
    const std::size_t n =
        a.piece ? std::min(a.piece, a.prelude.size() - prelude_sent) : a.prelude.size() - prelude_sent;
    // One async_write per piece puts each piece in a TLS record of its own. With 10 bytes and a
    // piece of 4 the records hold 4, 4 and 2 bytes; the next is sent only when the one before has
    // completed.
    net::async_write(stream, net::buffer(a.prelude.data() + prelude_sent, n),
                     [&](beast::error_code ec, std::size_t written) {
                       prelude_sent += written;
                       if (ec) {
                         write_done = true;
                         return;
                       }
                       write_prelude();
                     });
  };
  write_prelude();
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  char byte = 0;
  // Started while the first write is still pending, so a reply sent in the middle of the flood is
  // read at once. The handler runs when the whole reply is parsed, and `seconds` stops there,
  // before the wait for the close.
  http::async_read(stream, buf, parser, [&](beast::error_code ec, std::size_t) {
    out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // The connection ended or timed out before a full reply, so status stays 0 and the message in
    // `error` shows which it was.
    if (ec) {
      out.closed = true;
      out.error = "read: " + ec.message();
      return;
    }
    const auto& res = parser.get();
    out.status = static_cast<int>(res.result_int());
    out.body = res.body();
    out.retry_after = std::string(res[http::field::retry_after]);
    if (out.status == 101) return;  // an ndt7 test began; not closed
    // After the reply: the server closes (close_notify or FIN), not waits.
    stream.async_read_some(net::buffer(&byte, 1), [&](beast::error_code e2, std::size_t) {
      // The three ways a close shows up: eof after a close_notify, stream_truncated for a TCP end
      // without one, and a reset, which can follow when the server closes with filler still
      // unread. A timeout is none of these, so a server that keeps the connection open leaves
      // `closed` false.
      out.closed =
          e2 == net::error::eof || e2 == ssl::error::stream_truncated || e2 == net::error::connection_reset;
    });
  });
  // Returns when neither chain has work left, so `out` is final here and no handler can still
  // touch the locals.
  io.run();
  return out;
}

// `framing` must be whole header lines, each with its own line end, because the blank line that
// closes the header is added right after it. Whatever a case appends to the result is body.
std::string post_head(const std::string& target, const std::string& framing) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + framing +
         "\r\n";
}

// ---- the servers, each on its own I/O thread --------------------------------

struct Ndt7Served {
  net::io_context io;
  std::thread thread;
  unsigned short port = 0;
  explicit Ndt7Served(std::size_t max_tests, std::function<void(std::string_view)> before_handle = {}) {
    service::Ndt7Options opt;
    opt.before_handle = std::move(before_handle);
    // Port 0 asks the system for a free port, so servers in parallel runs don't collide; the real
    // one is read back from `started`.
    opt.port = 0;
    // The test for refused upgrades depends on this value: it expects a Retry-After of 4, one
    // second more than a test lasts.
    opt.test_seconds = 3;
    opt.cert_file = std::string(LUMORA_TEST_PKI) + "/server.pem";
    opt.key_file = std::string(LUMORA_TEST_PKI) + "/server.key";
    opt.max_tests = max_tests;
    opt.starts_per_minute = 0;  // the start rate has its own test
    opt.max_connections_per_client = PER_CLIENT;
    opt.tls_handshake_timeout = HANDSHAKE_LIMIT;
    opt.request_timeout = REQUEST_LIMIT;
    const auto started = service::start_ndt7_server(io, opt);
    // A failed start is recorded but doesn't stop the constructor. The port is then 0, and the
    // requests of the test fail in turn.
    EXPECT_EQ(failure_of(started), "");
    port = started ? started->port : 0;
    // Started last, so the server is set up completely on `io` before another thread runs it.
    thread = std::thread([this] { io.run(); });
  }
  ~Ndt7Served() {
    // The stop has to come before the join: io.run() would otherwise go on as long as the server
    // has work, and the join would wait with it.
    io.stop();
    thread.join();
  }
};

// The same three limits that Ndt7Served sets, on top of the testkit's defaults, so that one table
// of expected statuses and times fits both servers.
service::CollectorOptions hostile_options() {
  auto o = Served::default_options();
  o.request_timeout = REQUEST_LIMIT;
  o.tls_handshake_timeout = HANDSHAKE_LIMIT;
  o.max_connections_per_client = PER_CLIENT;
  return o;
}

// ---- one table, both servers ----------------------------------------------

struct HostileCase {
  const char* name;
  // Built per server, since the two take uploads on different paths. Cases that fail before the
  // path matters ignore the argument.
  std::function<Attack(const std::string& target)> attack;
  int status;         // expected; 0: closed without a reply
  double at_least_s;  // the reply may not come before (time limits)
  double at_most_s;
};

// 4 KiB of one byte, sent over and over.
std::string endless(char c) { return std::string(4096, c); }

TEST(Hostile, EachHostileRequestEndsWithItsStatusAndAClose) {
  const double req = std::chrono::duration<double>(REQUEST_LIMIT).count();
  const double hs = std::chrono::duration<double>(HANDSHAKE_LIMIT).count();
  const HostileCase cases[] = {
      {"endless chunk extension",
       [](const std::string& t) {
         return sending(post_head(t, "Transfer-Encoding: chunked\r\n") + "1;ext=", endless('x'), 1 << 20);
       },
       400, 0, 5},
      {"endless chunk size",
       [](const std::string& t) {
         return sending(post_head(t, "Transfer-Encoding: chunked\r\n") + "1", endless('0'), 1 << 20);
       },
       400, 0, 5},
      {"endless trailer",
       [](const std::string& t) {
         return sending(post_head(t, "Transfer-Encoding: chunked\r\n") + "2\r\n{}\r\n0\r\nX-Trailer: ",
                        endless('y'), 1 << 20);
       },
       400, 0, 5},
      {"oversized header",
       [](const std::string& t) {
         return sending("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: ", endless('z'), 1 << 20);
       },
       431, 0, 5},
      {"header line without end", [](const std::string&) { return sending("GET /", endless('a'), 1 << 20); },
       431, 0, 5},
      {"declared 16385-byte body",
       [](const std::string& t) { return sending(post_head(t, "Content-Length: 16385\r\n"), "", 0); }, 413, 0,
       5},
      {"chunked body past the limit",
       [](const std::string& t) {
         return sending(post_head(t, "Transfer-Encoding: chunked\r\n") + "4001\r\n", endless(' '), 1 << 20);
       },
       413, 0, 5},
      // Framing a proxy in front may read otherwise: refused, not read as a
      // request without a body (whose body would then be the next request).
      {"last transfer coding not chunked (xchunked)",
       [](const std::string& t) {
         return sending(post_head(t, "Transfer-Encoding: xchunked\r\n") + "2\r\n{}\r\n0\r\n\r\n");
       },
       400, 0, 5},
      {"last transfer coding not chunked (chunked, identity)",
       [](const std::string& t) {
         return sending(post_head(t, "Transfer-Encoding: chunked, identity\r\n") + "2\r\n{}\r\n0\r\n\r\n");
       },
       400, 0, 5},
      {"transfer coding chunked, then another in a second field",
       [](const std::string& t) {
         return sending(post_head(t, "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n") +
                        "2\r\n{}\r\n0\r\n\r\n");
       },
       400, 0, 5},
      {"header folded onto a line with a space (obs-fold)",
       [](const std::string& t) {
         return sending("GET " + t + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Folded: a\r\n b\r\n\r\n");
       },
       400, 0, 5},
      {"Host folded onto a line with a tab (obs-fold)",
       [](const std::string& t) {
         return sending("GET " + t + " HTTP/1.1\r\nHost:\r\n\t127.0.0.1\r\nConnection: close\r\n\r\n");
       },
       400, 0, 5},
      {"stalled body",
       [](const std::string& t) {
         return sending(post_head(t, "Content-Length: 100\r\n") + "{\"a\":", "", 0);
       },
       408, req - 0.1, req + 1.5},
      {"stalled header",
       [](const std::string& t) { return sending("GET " + t + " HTTP/1.1\r\nHost: 1", "", 0); }, 408,
       req - 0.1, req + 1.5},
      {"stalled TLS handshake",
       [](const std::string&) {
         Attack a;
         a.handshake = false;
         return a;
       },
       0, hs - 0.1, hs + 1.5},
  };
  Served collector("sqlite", hostile_options());
  Ndt7Served ndt7(4);
  const struct {
    const char* server;
    unsigned short port;
    std::string target;
  } servers[] = {{"collector", collector.port, "/log-wifi"}, {"ndt7", ndt7.port, "/ndt/v7/upload"}};
  for (const auto& srv : servers) {
    for (const auto& c : cases) {
      const Outcome o = run_attack(srv.port, c.attack(srv.target));
      const std::string what = std::string(srv.server) + ", " + c.name + ": " + o.error + " " + o.body;
      EXPECT_EQ(o.status, c.status) << what;
      EXPECT_TRUE(o.closed) << what;
      EXPECT_GE(o.seconds, c.at_least_s) << what;
      EXPECT_LE(o.seconds, c.at_most_s) << what;
      if (c.status != 0) {
        EXPECT_NE(o.body.find(R"("status":"error")"), std::string::npos) << what;
      }
    }
  }
  // The honest are still served.
  EXPECT_EQ(send(collector.port, Request{}).status, 200);
}

// ---- bytes a reply or a log line echoes, and faults in handlers ---------------

// Faults as a handler's own bug would throw them, on the requests that ask:
// "fault=throw" a plain exception, "fault=dump" the JSON text of the target
// made without replacing bytes that are not UTF-8 (what once ended the
// process from the Locate reply).
void inject_faults(std::string_view target) {
  if (target.find("fault=throw") != std::string_view::npos)
    throw std::runtime_error("injected handler fault");
  // With its default settings nlohmann's dump() throws type_error 316 on bytes that are not UTF-8.
  // The requests that use this therefore end in \xff; with a plain text target nothing is thrown
  // and the request goes on as usual.
  if (target.find("fault=dump") != std::string_view::npos) (void)nlohmann::json(std::string(target)).dump();
}

// A request with bytes that are not text where the reply, a header or the log
// repeats them, or one that a handler fails on. "$COOKIE" in it becomes a
// live dashboard session.
struct EchoCase {
  const char* name;
  std::string request;
  std::size_t piece;  // bytes per TLS record; 0: all in one
  int status;
  std::string body_has;  // a part of the reply's body
};

// The request that once tripped Beast's assertion in a debug build: a chunked
// request whose last chunk and trailer arrive a few bytes at a time (the
// trailer never ends, so the request times out).
const std::string DRIPPED_LAST_CHUNK =
    "Pwifi HT HTTP/1.1\r\nHost:ylpion/json\r\nTransfer-Encoding: chunkeD\r\n\r\n0\r\nPTP/,1\nllo";

// A request that asks the server to close after its reply.
std::string get(const std::string& target, const std::string& headers = "") {
  // The close is asked for because run_attack waits for the end of the connection after the reply.
  // `headers` must be whole lines, each with its line end.
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers + "\r\n";
}
std::string post(const std::string& target, const std::string& headers, const std::string& body) {
  // The length is counted in bytes from the body itself, so bodies with bytes that are not UTF-8
  // are still framed correctly.
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// Runs each case against `port` and checks that the server is still there
// after it (`alive` answers 200).
void run_echo_cases(const char* server, unsigned short port, const std::vector<EchoCase>& cases,
                    const std::string& cookie, const std::function<int()>& alive) {
  for (const auto& c : cases) {
    Attack a;
    a.prelude = c.request;
    // The search restarts at the front after each replacement, and 7 is the length of the
    // placeholder. The cookie must not contain the placeholder itself, or the loop would never
    // end.
    for (auto at = a.prelude.find("$COOKIE"); at != std::string::npos; at = a.prelude.find("$COOKIE"))
      a.prelude.replace(at, 7, cookie);
    a.piece = c.piece;
    const Outcome o = run_attack(port, a);
    const std::string what = std::string(server) + ", " + c.name + ": " + o.error + " " + o.body;
    EXPECT_EQ(o.status, c.status) << what;
    EXPECT_TRUE(o.closed) << what;
    EXPECT_NE(o.body.find(c.body_has), std::string::npos) << what;
    // The parser rejects strings that are not valid UTF-8, so this also proves that the echoed
    // bytes were replaced. With `false` it returns a discarded value instead of throwing; HTML and
    // empty bodies are skipped.
    if (!o.body.empty() && o.body.front() == '{') {
      EXPECT_FALSE(nlohmann::json::parse(o.body, nullptr, false).is_discarded()) << what;
    }
    // Asked on a new connection after each case, so a server that stopped answering is reported
    // under the case that caused it.
    EXPECT_EQ(alive(), 200) << server << " after " << c.name;
  }
}

TEST(Hostile, CollectorAnswersBytesThatAreNotTextAndFaultsInHandlersAndStaysUp) {
  // The dashboard, on a store of its own, with a session.
  TempDir dir;
  const std::string db = "sqlite:" + dir.file("dashboard.db");
  auto schema = service::open_store(db);
  ASSERT_EQ(failure_of(schema), "");
  const std::string password_file = dir.file("dashboard.password");
  std::ofstream(password_file)
      << service::hash_password("hostile test", service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  auto opened = service::open_dashboard(db, password_file);
  ASSERT_EQ(failure_of(opened), "");
  service::DashboardPtr dashboard = std::move(opened).take();
  const auto now =
      std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const auto login = service::dashboard_handle(
      *dashboard,
      {"POST", "/dashboard/login", "", "application/x-www-form-urlencoded", "password=hostile+test"}, now);
  ASSERT_TRUE(login && login->status == 303);
  std::string cookie;
  for (const auto& [k, v] : login->headers)
    if (k == "Set-Cookie") cookie = v.substr(0, v.find(';'));
  ASSERT_FALSE(cookie.empty());

  auto opt = hostile_options();
  opt.dashboard = dashboard.get();
  opt.log_requests = true;
  opt.before_handle = inject_faults;
  const std::string json = "Content-Type: application/json\r\n";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const std::string session = "Cookie: $COOKIE\r\n";
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::vector<EchoCase> cases = {
      {"Host not UTF-8", "GET /healthz HTTP/1.1\r\nHost: \xff\xfe\r\nConnection: close\r\n\r\n", 0, 200,
       "\"ok\""},
      {"path not UTF-8, echoed in the 404", get("/nowhere\xff\xc3"), 0, 404, "received /nowhere??"},
      {"method echoed in the 405", "PURGE /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 0, 405,
       "received PURGE"},
      {"method not ASCII", "G\xffT /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 0, 400, "well-formed"},
      {"BSSID path, percent-encoded bytes not UTF-8", get("/resolve-bssid/%FF%FE"), 0, 400, "bssid"},
      {"BSSID path, raw bytes not UTF-8", get("/resolve-bssid/aa:bb:cc:dd:ee:\xff"), 0, 400, "bssid"},
      {"Content-Type not UTF-8", post("/log-wifi", "Content-Type: application/\xc3\r\n", "{}"), 0, 415,
       R"(received \"application/?\")"},
      {"upload body not UTF-8", post("/log-wifi", json, "{\"ssid\": \"\xff\xfe\"}"), 0, 400, "error"},
      {"X-Real-IP not UTF-8", get("/resolve-bssid/aa:bb:cc:dd:ee:ff", "X-Real-IP: \xff\r\n"), 0, 400,
       "X-Real-IP: must name one address"},
      // From the trusted proxy, a header that does not name one address is
      // refused: answering for the proxy's own (campus) address would make
      // anyone a campus voter.
      {"X-Real-IP a list, on a vote",
       post("/vote-bssid", json + "X-Real-IP: 127.0.0.9, 10.1.1.1\r\n",
            R"({"bssid":"aa:bb:cc:dd:ee:ff","building":"Library"})"),
       0, 400, "X-Real-IP: must name one address"},
      {"X-Real-IP with a port, on an upload", post("/log-wifi", json + "X-Real-IP: 127.0.0.9:5555\r\n", "{}"),
       0, 400, "X-Real-IP: must name one address"},
      {"X-Real-IP with a zone, on the dashboard login",
       post("/dashboard/login", form + "X-Real-IP: fe80::1%eth0\r\n", "password=x"), 0, 400,
       "X-Real-IP: must name one address"},
      {"X-Real-IP empty, the peer's own address", get("/healthz", "X-Real-IP: \r\n"), 0, 200, "\"ok\""},
      {"dashboard range not UTF-8", get("/dashboard/api/campus?range=%FF%C3", session), 0, 400,
       R"(received \")" + std::string(REPLACEMENT) + REPLACEMENT + R"(\")"},
      {"dashboard building not UTF-8", get("/dashboard/api/building?name=%FF&range=all", session), 0, 404,
       "no such building"},
      {"dashboard path not UTF-8", get("/dashboard/\xff", session), 0, 404, "no such dashboard page"},
      {"dashboard login, Host and Origin not UTF-8",
       "POST /dashboard/login HTTP/1.1\r\nHost: \xff\r\nOrigin: https://\xff\r\nConnection: close\r\n" +
           form + "Content-Length: 10\r\n\r\npassword=x",
       0, 303, "login?failed=1"},
      {"dashboard login, password not UTF-8", post("/dashboard/login", form, "password=%FF\xfe\xc3"), 0, 303,
       "login?failed=1"},
      {"last chunk and trailer, one byte per record", DRIPPED_LAST_CHUNK, 1, 408, "must arrive whole"},
      {"last chunk and trailer, whole, one byte per record",
       "POST /log-wifi HTTP/1.1\r\nHost: x\r\n" + json + chunked + "\r\n0\r\nX-T: 1\r\n\r\n", 1, 400,
       "error"},
      {"last transfer coding not chunked",
       post_head("/log-wifi", "Transfer-Encoding: xchunked\r\n") + "2\r\n{}\r\n0\r\n\r\n", 0, 400,
       "bad Transfer-Encoding"},
      {"obs-fold", get("/healthz", "X-Folded: a\r\n\tb\r\n"), 0, 400, "obs-fold"},
      {"a handler that throws", get("/healthz?fault=throw"), 0, 500, "internal error"},
      {"a JSON dump that throws on request bytes", get("/resolve-bssid/x?fault=dump\xff"), 0, 500,
       "internal error"},
      {"a handler that throws on a dashboard path", get("/dashboard/api/campus?fault=throw", session), 0, 500,
       "internal error"},
  };
  testing::internal::CaptureStderr();
  {
    Served collector("sqlite", opt);
    run_echo_cases("collector", collector.port, cases, cookie,
                   [&] { return send(collector.port, Request{}).status; });
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("internal error on GET /healthz: injected handler fault"), std::string::npos) << log;
  EXPECT_NE(log.find("internal error on GET /resolve-bssid/:bssid: [json.exception.type_error.316]"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("GET /nowhere?? 404"), std::string::npos) << log;
  for (char ch : log) {
    const auto u = static_cast<unsigned char>(ch);
    ASSERT_TRUE(ch == '\n' || (u >= 0x20 && u < 0x7F)) << "the log holds a byte " << int(u) << ":\n" << log;
  }
}

TEST(Hostile, Ndt7AnswersBytesThatAreNotTextAndFaultsInHandlersAndStaysUp) {
  Ndt7Served ndt7(4, inject_faults);
  const std::string upgrade = "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  const std::string version = "Sec-WebSocket-Version: 13\r\n";
  const std::string subprotocol = std::string("Sec-WebSocket-Protocol: ") + ndt7::SUBPROTOCOL + "\r\n";
  // Differs from get() in asking for an upgrade instead of a close. Each upgrade case gives all
  // the headers but one in valid form, so its status can be traced to that one: 400 for the
  // subprotocol, 426 for the version.
  auto upgrade_request = [](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n" + headers + "\r\n";
  };
  const std::vector<EchoCase> cases = {
      {"Locate, Host not UTF-8", "GET /v2/nearest/ndt/ndt7 HTTP/1.1\r\nHost: \xff\xfe:4443\r\n\r\n", 0, 200,
       std::string("wss://") + REPLACEMENT + REPLACEMENT + ":4443/ndt/v7/download"},
      {"Locate, Host cut inside a character", "GET /v2/nearest/ndt/ndt7 HTTP/1.1\r\nHost: h\xc3\r\n\r\n", 0,
       200, std::string("wss://h") + REPLACEMENT + "/ndt/v7/upload"},
      {"upgrade, subprotocol not UTF-8",
       upgrade_request("/ndt/v7/download", upgrade + version + "Sec-WebSocket-Protocol: \xff\r\n"), 0, 400,
       "subprotocol"},
      {"upgrade, version not UTF-8",
       upgrade_request("/ndt/v7/upload", upgrade + subprotocol + "Sec-WebSocket-Version: \xff\r\n"), 0, 426,
       ""},
      {"path not UTF-8", get("/ndt/v7/\xff"), 0, 404, "not found"},
      {"last chunk and trailer, one byte per record", DRIPPED_LAST_CHUNK, 1, 408, "must arrive whole"},
      {"Locate, last chunk and trailer whole, one byte per record",
       "GET /v2/nearest/ndt/ndt7 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: "
       "1\r\n\r\n",
       1, 200, "wss://x/ndt/v7/download"},
      {"a handler that throws", get("/v2/nearest/ndt/ndt7?fault=throw"), 0, 500, "internal error"},
      {"a JSON dump that throws on request bytes", get("/v2/nearest/ndt/ndt7?fault=dump\xff"), 0, 500,
       "internal error"},
  };
  testing::internal::CaptureStderr();
  run_echo_cases("ndt7", ndt7.port, cases, "", [&] {
    // The Locate request serves as the sign of life, as it needs no upgrade and takes no test
    // slot.
    const Outcome o = run_attack(ndt7.port, sending(get("/v2/nearest/ndt/ndt7")));
    return o.status;
  });
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("ndt7: internal error on GET /v2/nearest/ndt/ndt7: injected handler fault"),
            std::string::npos)
      << log;
}

// ---- connection caps ----------------------------------------------------------

// Opens `n` TCP connections from `source` that say nothing.
std::vector<std::unique_ptr<tcp::socket>> idle_connections(net::io_context& io, unsigned short port,
                                                           const std::string& source, std::size_t n) {
  std::vector<std::unique_ptr<tcp::socket>> out;
  for (std::size_t i = 0; i < n; ++i) {
    // Only blocking calls are made on these sockets, so `io` is never run, but it must outlive
    // them. Destroying a pointer closes its connection, which is how the caller lets go of them
    // all.
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind(tcp::endpoint(net::ip::make_address(source), 0));
    s->connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    out.push_back(std::move(s));
  }
  return out;
}

TEST(Hostile, ConnectionsOverThePerAddressCapAreClosedAtOnce) {
  auto opt = hostile_options();
  opt.tls_handshake_timeout = milliseconds(5000);  // the held ones stay for the whole test
  Served collector("sqlite", opt);
  // This server keeps the 600 ms handshake limit. The 200 ms wait and the extra connection have to
  // fit in before the held ones time out and free their places.
  Ndt7Served ndt7(4);
  for (unsigned short port : {collector.port, ndt7.port}) {
    net::io_context io;
    auto held = idle_connections(io, port, "127.0.0.5", PER_CLIENT);
    std::this_thread::sleep_for(milliseconds(200));  // accepted and counted
    Attack over;
    over.source = "127.0.0.5";
    over.prelude = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const Outcome o = run_attack(port, over);
    // The fifth connection from this address. It is closed before TLS, so there can be no HTTP
    // status.
    EXPECT_EQ(o.status, 0) << port;
    EXPECT_TRUE(o.closed) << port << " " << o.error;
    EXPECT_LT(o.seconds, 1.0) << "refused at accept, not after a time limit";
    // Another address is served meanwhile; once the held ones go, so is the first.
    Request healthz;
    healthz.source = "127.0.0.6";
    // The check that others are served goes through /healthz on the collector; for the ndt7 server
    // the loop looks at the refusal only.
    if (port == collector.port) {
      EXPECT_EQ(send(port, healthz).status, 200);
    }
    held.clear();
    // Time for the server to notice the closed sockets and lower its count; a request sent at once
    // could still be refused.
    std::this_thread::sleep_for(milliseconds(200));
    healthz.source = "127.0.0.5";
    if (port == collector.port) {
      EXPECT_EQ(send(port, healthz).status, 200);
    }
  }
}

// ---- the metrics listener ------------------------------------------------------

// A plain TCP connection from `source` to 127.0.0.1:`port`; -1 when it
// cannot be made.
int plain_connect(const char* source, unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  to.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has ended `fd` (a FIN or a reset) within `wait`.
bool closed_within(int fd, milliseconds wait) {
  const auto end = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0))) <= 0) return false;
    char c[256];
    const auto n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) return true;
  }
}

// One scrape from `source`: the whole reply, or empty when none came within 2 s.
std::string scrape_from(const char* source, unsigned short port) {
  const int fd = plain_connect(source, port);
  if (fd < 0) return "";
  const std::string req = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    const auto end = Clock::now() + milliseconds(2000);
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      const auto n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// One address opens many connections and sends requests that never end:
// it gets its share (4), the rest are closed at once, the ones it holds end
// at the request's time limit, and scrapes from other addresses are
// answered all along.
TEST(Hostile, MetricsListenerKeepsAnsweringAScraperWhileOneAddressHoldsSlowRequests) {
  net::io_context io;
  service::MetricsListenOptions mo;
  mo.render = [] { return std::string("lumora_up 1\n"); };
  const auto port = service::start_metrics_listener(io, mo);
  ASSERT_TRUE(port) << port.reason();
  std::thread runner([&] { io.run(); });
  const std::string partial = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    const int fd = plain_connect("127.0.0.2", *port);
    ASSERT_GE(fd, 0);
    ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(milliseconds(300));  // accepted, counted, the rest closed
  std::size_t open = 0;
  for (int fd : held) open += closed_within(fd, milliseconds(0)) ? 0 : 1;
  EXPECT_EQ(open, 4u) << "one address holds at most 4 connections";

  // 40 scrapes from four other addresses while the slow requests are held.
  const char* scrapers[] = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  int answered = 0;
  for (int i = 0; i < 40; ++i) {
    const std::string r = scrape_from(scrapers[i % 4], *port);
    const bool ok = r.rfind("HTTP/1.1 200", 0) == 0 && r.find("lumora_up 1") != std::string::npos;
    answered += ok ? 1 : 0;
    EXPECT_TRUE(ok) << "scrape " << i << ": " << r;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(answered, 40);
  // The held requests end at the time limit (5 s to the end of the header).
  for (int fd : held) {
    EXPECT_TRUE(closed_within(fd, milliseconds(8000))) << "a slow request kept its slot";
    ::close(fd);
  }
  // The shared request core refuses framing a proxy may read otherwise.
  for (const char* bad : {"GET /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n",
                          "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Folded: a\r\n b\r\n\r\n"}) {
    const int fd = plain_connect("127.0.0.7", *port);
    ASSERT_GE(fd, 0);
    ::send(fd, bad, std::strlen(bad), MSG_NOSIGNAL);
    char buf[512] = {};
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << bad;
    EXPECT_EQ(
        std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(::recv(fd, buf, sizeof buf - 1, 0), 0)))
            .rfind("HTTP/1.1 400", 0),
        0u)
        << bad;
    ::close(fd);
  }
  // Its share back, the address is answered again.
  EXPECT_EQ(scrape_from("127.0.0.2", *port).rfind("HTTP/1.1 200", 0), 0u);
  io.stop();
  runner.join();
}

// ---- ndt7 test caps -----------------------------------------------------------

// A download test from `source` that reads until the server closes it.
struct RunningTest {
  std::thread thread;
  // Set by the thread once the upgrade has succeeded and read by the constructor and the tests,
  // hence atomic. It stays false when the server refuses.
  std::atomic<bool> up{false};
  RunningTest(unsigned short port, const std::string& source) {
    // Port and address are copied, since the thread outlives the constructor's arguments. It also
    // keeps `this`, so the object must stay where it is.
    thread = std::thread([this, port, source] {
      try {
        net::io_context io;
        ssl::context ctx(ssl::context::tls_client);
        ctx.load_verify_file(std::string(LUMORA_TEST_PKI) + "/ca.pem");
        websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, ctx);
        auto& s = beast::get_lowest_layer(ws);
        s.open(tcp::v4());
        s.bind(tcp::endpoint(net::ip::make_address(source), 0));
        s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        ws.next_layer().handshake(ssl::stream_base::client);
        // Adds the subprotocol to the upgrade request. The server answers 400 to an upgrade
        // without a valid one, and no test would start.
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& r) {
          r.set(http::field::sec_websocket_protocol, ndt7::SUBPROTOCOL);
        }));
        // A message over the limit makes the read fail, which would end the loop and give the slot
        // back too early.
        ws.read_message_max(ndt7::MAX_ACCEPTED_MESSAGE_BYTES);
        ws.handshake("127.0.0.1", "/ndt/v7/download");
        up = true;
        beast::flat_buffer buf;
        beast::error_code ec;
        while (!ec) {
          ws.read(buf, ec);
          // The data is thrown away after each message; otherwise the buffer would grow by the
          // whole download.
          buf.consume(buf.size());
        }
      } catch (const std::exception&) {
      }
    });
    // Waits at most 200 times 10 ms, 2 s in all, and returns either way. The caller must check
    // `up`.
    for (int i = 0; i < 200 && !up; ++i) std::this_thread::sleep_for(milliseconds(10));
  }
  // Blocks until the server ends the test. Declare the object after its server: destruction runs
  // in reverse, and a server stopped first would leave the thread waiting in its read.
  ~RunningTest() { thread.join(); }
};

Attack upgrade_from(const std::string& source) {
  Attack a;
  a.source = source;
  // A complete and valid upgrade, so that a refusal can only come from the caps.
  a.prelude = std::string("GET /ndt/v7/download HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n") +
              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Protocol: " +
              ndt7::SUBPROTOCOL + "\r\n\r\n";
  return a;
}

TEST(Hostile, Ndt7TestsOverTheCapAre503WithRetryAfterBeforeTheUpgrade) {
  Ndt7Served ndt7(2);
  RunningTest first(ndt7.port, "127.0.0.2");
  ASSERT_TRUE(first.up);
  // One of the two slots is still free here, so this refusal comes from the limit per address. It
  // has to happen, like the steps after it, within the 3 s that the first test runs.
  const Outcome same = run_attack(ndt7.port, upgrade_from("127.0.0.2"));
  RunningTest second(ndt7.port, "127.0.0.3");
  EXPECT_TRUE(second.up) << "another address is let in while one test runs";
  // A new address, but both slots are taken: this time the total is what refuses.
  const Outcome over = run_attack(ndt7.port, upgrade_from("127.0.0.4"));
  const struct {
    const char* name;
    const Outcome& o;
  } refused[] = {{"a second test from the same address", same}, {"one test over the cap", over}};
  for (const auto& r : refused) {
    EXPECT_EQ(r.o.status, 503) << r.name << ": " << r.o.error << r.o.body;
    EXPECT_TRUE(r.o.closed) << r.name;
    EXPECT_EQ(r.o.retry_after, "4") << r.name;  // the 3 s test and a second
  }
}

TEST(Hostile, Ndt7ClientNamesTheBusyServer) {
  EXPECT_EQ(ndt7::refusal_reason(503, "4"),
            "the server is busy with other tests (HTTP 503; it asks to retry after 4 s)");
  EXPECT_EQ(ndt7::refusal_reason(429, ""), "the server is busy with other tests (HTTP 429)");
  // Retry-After may also be a date. It is not a number of seconds, so the message leaves it out
  // rather than print a wrong wait.
  EXPECT_EQ(ndt7::refusal_reason(503, "Wed, 21 Oct 2015 07:28:00 GMT"),
            "the server is busy with other tests (HTTP 503)");
  // Other statuses don't mean a busy server, so the retry time is ignored even when it is given.
  EXPECT_EQ(ndt7::refusal_reason(403, "4"), "the server refused the test (HTTP 403)");
}

// ---- the TLS profile ----------------------------------------------------------

TEST(Hostile, TlsOffersOnlyModernVersionsAndForwardSecretAeadSuites) {
  Served collector("sqlite", hostile_options());
  Ndt7Served ndt7(4);
  struct Case {
    const char* name;
    int min_version, max_version;
    // OpenSSL's cipher list covers TLS 1.2 and below and has no effect on TLS 1.3. nullptr keeps
    // the client's defaults.
    const char* ciphers;  // TLS 1.2 list
    bool accepted;
  };
  // Lowest and highest version are equal in each case, so the handshake can't settle on another
  // one. The ECDHE lists name RSA and ECDSA suites, so the result doesn't hang on the key type of
  // the certificate. SECLEVEL=0 makes the client itself willing to offer TLS 1.1; otherwise it
  // could fail before the server had a say.
  const Case cases[] = {
      {"TLS 1.3", TLS1_3_VERSION, TLS1_3_VERSION, nullptr, true},
      {"TLS 1.2 ECDHE AES-GCM", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"TLS 1.2 CBC without forward secrecy", TLS1_2_VERSION, TLS1_2_VERSION, "AES128-SHA:AES256-GCM-SHA384",
       false},
      {"TLS 1.2 ECDHE with CBC", TLS1_2_VERSION, TLS1_2_VERSION,
       "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA", false},
      {"TLS 1.1", TLS1_1_VERSION, TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0", false},
  };
  for (unsigned short port : {collector.port, ndt7.port}) {
    for (const auto& c : cases) {
      net::io_context io;
      ssl::context ctx(ssl::context::tls_client);
      ctx.load_verify_file(std::string(LUMORA_TEST_PKI) + "/ca.pem");
      SSL_CTX_set_min_proto_version(ctx.native_handle(), c.min_version);
      SSL_CTX_set_max_proto_version(ctx.native_handle(), c.max_version);
      if (c.ciphers) SSL_CTX_set_cipher_list(ctx.native_handle(), c.ciphers);
      beast::ssl_stream<beast::tcp_stream> st(io, ctx);
      beast::get_lowest_layer(st).expires_after(std::chrono::seconds(5));
      beast::get_lowest_layer(st).connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
      beast::error_code ec;
      st.handshake(ssl::stream_base::client, ec);
      // Checks both directions: a suite that should work must connect, and one that should not
      // must fail.
      EXPECT_EQ(!ec, c.accepted) << port << " " << c.name << ": " << ec.message();
    }
  }
}

// ---- operator settings --------------------------------------------------------

TEST(Hostile, OperatorSettingsAreBoundedWithClearMessages) {
  struct Case {
    // An option and its value, exactly two entries, as the label below reads both.
    std::vector<std::string> args;
    const char* message;  // part of the refusal; empty: accepted
  };
  // Values at and beyond the edges: 600000 shows that the upper bound is included,
  // 18446744073709551615 is the largest 64-bit unsigned number, and -3 must not wrap round to a
  // huge count. 1e-300 is positive but below 0.001, so it gets another message than -1 or nan.
  const Case cases[] = {
      {{"--request-timeout-ms", "99999999999999"}, "from 100 to 600000"},
      {{"--request-timeout-ms", "50"}, "from 100 to 600000"},
      {{"--request-timeout-ms", "600000"}, ""},
      {{"--tls-handshake-timeout-ms", "0"}, "from 100 to 600000"},
      {{"--rate-limit", "1e-300"}, "0 (off) or from 0.001"},
      {{"--rate-limit", "-1"}, "from 0 to"},
      {{"--rate-limit", "nan"}, "from 0 to"},
      {{"--rate-limit", "0"}, ""},
      {{"--rate-burst", "1e300"}, "from 1 to"},
      {{"--rate-burst", "inf"}, "from 1 to"},
      {{"--queue-size", "0"}, "from 1 to"},
      {{"--queue-size", "18446744073709551615"}, "from 1 to"},
      {{"--batch-max", "1000000000"}, "from 1 to"},
      {{"--threads", "65"}, "from 1 to 64"},
      {{"--ndt7-seconds", "1e9"}, "from 0.1 to 60"},
      {{"--ndt7-max-tests", "0"}, "from 1 to 1000"},
      {{"--ndt7-max-tests", "8"}, ""},
      {{"--max-connections", "0"}, "from 1 to"},
      {{"--max-connections", "5000"}, ""},
      {{"--max-connections-per-client", "-3"}, "from 1 to"},
      {{"--max-connections-per-client", "16"}, ""},
  };
  for (const auto& c : cases) {
    // These base arguments are accepted on their own further down, so a refusal here is due to the
    // pair added to them.
    std::vector<std::string> args = {"--secret-file", "/s"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto r = service::parse_settings(args);
    const std::string label = c.args[0] + " " + c.args[1];
    if (*c.message == '\0') {
      EXPECT_TRUE(r.ok() && std::holds_alternative<service::ServerSettings>(*r)) << label;
      continue;
    }
    ASSERT_FALSE(r.ok()) << label;
    EXPECT_NE(r.reason().find(c.message), std::string::npos) << label << ": " << r.reason();
    // The message must also name the option, so that the operator knows which setting to change.
    EXPECT_NE(r.reason().find(c.args[0]), std::string::npos) << r.reason();
  }
  const auto d = service::parse_settings({"--secret-file", "/s"});
  ASSERT_TRUE(d.ok()) << d.reason();
  // Refers into `d`, which must stay alive while the defaults are checked.
  const auto& s = std::get<service::ServerSettings>(*d);
  EXPECT_EQ(s.collector.max_connections_per_client, 64u);
  EXPECT_EQ(s.collector.tls_handshake_timeout, milliseconds(5000));
  EXPECT_EQ(s.ndt7_max_tests, 4u);
  // Works without a secret file and yields the other alternative of the result, not settings.
  EXPECT_TRUE(std::holds_alternative<service::ShowVersion>(*service::parse_settings({"--version"})));
}

}  // namespace
}  // namespace lumora
