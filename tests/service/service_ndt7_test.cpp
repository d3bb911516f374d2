// The ndt7 server and client against each other on loopback (real TLS with
// the test CA), and the client against servers that misbehave in ways the
// real one never does.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "ndt7/ndt7_server.h"
#include "ndt7/ndt7_client.h"
#include "probes.h"
#include "run.h"
#include "scripted_https_server.h"
#include "result_text.h"
#include "test_paths.h"
#include "canned_tools.h"

namespace lumora {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using lumora::testing::Reply;
using lumora::testing::ScriptedHttpsServer;
using Clock = std::chrono::steady_clock;

const std::string PKI = LUMORA_TEST_PKI;

// The real ndt7 server on its own io_context thread.
struct Ndt7ServerThread {
  net::io_context io;
  std::thread thread;
  unsigned short port = 0;

  explicit Ndt7ServerThread(bool tls, double test_seconds = 1.0, std::string cert_stem = "server",
                            double measurement_interval_s = 0.25, double starts_per_minute = 0) {
    service::Ndt7Options opt;
    opt.port = 0;
    opt.test_seconds = test_seconds;
    opt.measurement_interval_s = measurement_interval_s;
    opt.starts_per_minute = starts_per_minute;
    if (tls) {
      opt.cert_file = PKI + "/" + cert_stem + ".pem";
      opt.key_file = PKI + "/" + cert_stem + ".key";
    }
    const auto started = service::start_ndt7_server(io, opt);
    EXPECT_EQ(failure_of(started), "");
    port = started ? started->port : 0;
    thread = std::thread([this] { io.run(); });
  }
  ~Ndt7ServerThread() {
    io.stop();
    thread.join();
  }
  std::string url(const char* scheme, const char* path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
};

Ndt7ClientOptions short_test_options(const std::string& locate_url) {
  Ndt7ClientOptions o;
  o.locate_url = locate_url;
  o.ca_file = PKI + "/ca.pem";
  o.loopback_only = true;
  o.download_max_s = 5;
  o.upload_s = 1;
  o.connect_timeout_s = 2;
  o.handshake_timeout_s = 2;
  o.read_timeout_s = 2;
  return o;
}

std::string locate_json(const std::vector<std::pair<std::string, std::string>>& servers) {
  std::string out = R"({"results":[)";
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string scheme = servers[i].first.substr(0, servers[i].first.find(':'));
    out += (i ? "," : "") + std::string(R"({"machine":"m)") + std::to_string(i) + R"(","urls":{")" + scheme +
           R"(:///ndt/v7/download":")" + servers[i].first + R"(",")" + scheme + R"(:///ndt/v7/upload":")" +
           servers[i].second + R"("}})";
  }
  return out + "]}";
}

// A plain-TCP fake for what the real server never does. Serves connections
// one after another on its own thread with `serve`, until destroyed.
struct FakeTcpServer {
  net::io_context io;
  tcp::acceptor acceptor{io, {net::ip::make_address("127.0.0.1"), 0}};
  std::thread thread;
  std::atomic<bool> stopping{false};

  explicit FakeTcpServer(std::function<void(tcp::socket&)> serve) {
    thread = std::thread([this, serve] {
      for (;;) {
        tcp::socket s(io);
        beast::error_code ec;
        acceptor.accept(s, ec);
        if (stopping || ec) return;
        try {
          serve(s);
        } catch (...) {
        }
      }
    });
  }
  ~FakeTcpServer() {
    stopping = true;
    try {
      net::io_context wio;
      tcp::socket wake(wio);
      wake.connect(acceptor.local_endpoint());
    } catch (...) {
    }
    thread.join();
  }
  std::string url(const char* path) const {
    return "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + path;
  }
};

// Waits until the client hangs up (so the fake stays silent, not closed).
void wait_for_hangup(tcp::socket& s) {
  char c;
  beast::error_code ec;
  while (!ec) s.read_some(net::buffer(&c, 1), ec);
}

// Accepts the ndt7 WebSocket on `s`.
void accept_ndt7(websocket::stream<tcp::socket&>& ws) {
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& r) { r.set(http::field::sec_websocket_protocol, ndt7::SUBPROTOCOL); }));
  ws.accept();
}

// ---- the server, seen by a bare WebSocket client -------------------------

struct Received {
  std::vector<std::size_t> binary_sizes;
  std::vector<std::string> texts;
  beast::error_code end;
};

// Reads a whole download; with `stall`, reads nothing for that long first.
Received bare_download(unsigned short port, const std::string& target,
                       std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, ndt7::SUBPROTOCOL); }));
  ws.read_message_max(ndt7::MAX_ACCEPTED_MESSAGE_BYTES);
  ws.handshake("127.0.0.1", target);
  std::this_thread::sleep_for(stall);
  Received got;
  beast::flat_buffer buf;
  for (;;) {
    ws.read(buf, got.end);
    if (got.end) break;
    if (ws.got_text()) {
      got.texts.push_back(beast::buffers_to_string(buf.data()));
    } else {
      got.binary_sizes.push_back(buf.size());
    }
    buf.consume(buf.size());
  }
  return got;
}

// Uploads MIN_MESSAGE_BYTES binary messages for `send_s` seconds (or until
// the server closes), reading the server's messages all the while.
Received bare_upload(unsigned short port, double send_s) {
  net::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::request_type& r) { r.set(http::field::sec_websocket_protocol, ndt7::SUBPROTOCOL); }));
  ws.handshake("127.0.0.1", "/ndt/v7/upload");
  Received got;
  beast::flat_buffer buf;
  const std::vector<unsigned char> payload(ndt7::MIN_MESSAGE_BYTES, 0x5a);
  const auto until =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(send_s));
  std::function<void()> read_one = [&] {
    ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
      if (ec) {
        got.end = ec;
        return;
      }
      if (ws.got_text()) got.texts.push_back(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      read_one();
    });
  };
  std::function<void()> write_one = [&] {
    if (Clock::now() >= until) return;
    ws.binary(true);
    ws.async_write(net::buffer(payload), [&](beast::error_code ec, std::size_t n) {
      if (ec) return;
      got.binary_sizes.push_back(n);
      write_one();
    });
  };
  read_one();
  write_one();
  io.run();
  return got;
}

TEST(Ndt7Server, DownloadSendsScaledMessagesAndKernelMeasurements) {
  Ndt7ServerThread server(false, 1.0);
  const Received got = bare_download(server.port, "/ndt/v7/download?client_name=test");
  EXPECT_EQ(got.end, websocket::error::closed);  // a close frame, not a dropped connection
  ASSERT_FALSE(got.binary_sizes.empty());
  EXPECT_EQ(got.binary_sizes.front(), ndt7::MIN_MESSAGE_BYTES);
  std::uint64_t total = 0;
  std::size_t prev = 0;
  for (std::size_t size : got.binary_sizes) {
    EXPECT_TRUE(size == ndt7::MIN_MESSAGE_BYTES || size == prev || size == 2 * prev) << size;
    EXPECT_LE(size, ndt7::MAX_MESSAGE_BYTES);
    // Grows only once a message is smaller than 1/16 of what was queued.
    if (prev && size == 2 * prev) {
      EXPECT_LT(prev, total / 16);
    }
    total += size;
    prev = size;
  }
  // About one Measurement per 250 ms of the 1 s test, with the kernel's figures.
  ASSERT_GE(got.texts.size(), 2u);
  std::int64_t last_elapsed = 0, last_bytes = 0;
  for (const std::string& t : got.texts) {
    const auto m = ndt7::parse_measurement(t);
    ASSERT_TRUE(m) << t;
    EXPECT_EQ(m->origin, "server");
    EXPECT_EQ(m->test, "download");
    ASSERT_TRUE(m->min_rtt_us && m->rtt_us && m->bytes_acked && m->tcp_elapsed_us) << t;
    EXPECT_GT(*m->min_rtt_us, 0);
    EXPECT_GT(*m->app_elapsed_us, last_elapsed);
    EXPECT_GE(*m->app_num_bytes, last_bytes);
    EXPECT_LE(static_cast<std::uint64_t>(*m->app_num_bytes), total);
    last_elapsed = *m->app_elapsed_us;
    last_bytes = *m->app_num_bytes;
  }
  EXPECT_LE(got.texts.size(), 6u);
}

// Both tests' Measurements carry the kernel's view of the connection
// (TCPInfo with its RTT, which the client's latency under load is made of),
// one per measurement interval for as long as the test runs: the upload's
// as well as the download's, and the download's also while its writes wait
// for a reader that does not read (as they wait behind a deep queue).
TEST(Ndt7Server, MeasurementsCarryTcpInfoInBothDirections) {
  constexpr double TEST_S = 1.0, INTERVAL_S = 0.1, STALL_S = 0.6;
  const struct {
    const char* test;
    double stall_s;  // the reader reads nothing for this long first
  } cases[] = {
      {"download", 0},
      {"download", STALL_S},
      {"upload", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.test) + (c.stall_s > 0 ? ", stalled reader" : ""));
    // A server each: one test at a time per client address.
    Ndt7ServerThread server(false, TEST_S, "server", INTERVAL_S);
    const Received got = std::string(c.test) == "download"
                             ? bare_download(server.port, "/ndt/v7/download",
                                             std::chrono::milliseconds(static_cast<int>(c.stall_s * 1000)))
                             : bare_upload(server.port, TEST_S + 2);
    EXPECT_EQ(got.end, websocket::error::closed);  // the server ended the test
    EXPECT_FALSE(got.binary_sizes.empty());
    // One per interval; a slow machine may stretch some, never add any.
    EXPECT_GE(got.texts.size(), static_cast<std::size_t>(TEST_S / INTERVAL_S / 2));
    EXPECT_LE(got.texts.size(), static_cast<std::size_t>(TEST_S / INTERVAL_S) + 1);
    std::int64_t last_elapsed = -1, last_bytes = -1;
    std::size_t during_stall = 0;
    for (const std::string& t : got.texts) {
      const auto m = ndt7::parse_measurement(t);
      ASSERT_TRUE(m) << t;
      EXPECT_EQ(m->origin, "server");
      EXPECT_EQ(m->test, c.test);
      ASSERT_TRUE(m->rtt_us && m->min_rtt_us && m->tcp_elapsed_us) << "no TCPInfo: " << t;
      EXPECT_GT(*m->rtt_us, 0) << t;
      EXPECT_GT(*m->min_rtt_us, 0) << t;
      EXPECT_GT(*m->tcp_elapsed_us, last_elapsed) << t;
      last_elapsed = *m->tcp_elapsed_us;
      if (static_cast<double>(*m->tcp_elapsed_us) < c.stall_s * 1e6) ++during_stall;
      // What moved: acknowledged in the download, received in the upload.
      const auto moved = std::string(c.test) == "download" ? m->bytes_acked : m->bytes_received;
      ASSERT_TRUE(moved) << t;
      EXPECT_GE(*moved, last_bytes) << t;
      last_bytes = *moved;
      EXPECT_TRUE(ndt7::rtt_sample(*m)) << t;
    }
    EXPECT_GT(last_bytes, 0);
    // Taken while the writes waited, not only once they went on.
    if (c.stall_s > 0) {
      EXPECT_GE(during_stall, static_cast<std::size_t>(c.stall_s / INTERVAL_S / 2));
    }
  }
}

TEST(Ndt7Server, RefusesWhatIsNotAnNdt7Test) {
  Ndt7ServerThread server(false, 1.0);
  struct Case {
    const char* target;
    bool upgrade;
    const char* subprotocol;  // nullptr: header left out
    unsigned expected_status;
  };
  const Case cases[] = {
      {"/ndt/v7/download", true, nullptr, 400},
      {"/ndt/v7/upload", true, "chat, superchat", 400},
      {"/ndt/v7/download", false, nullptr, 400},
      {"/ndt/v6/download", true, ndt7::SUBPROTOCOL, 404},
      {"/", false, nullptr, 404},
  };
  for (const Case& c : cases) {
    net::io_context io;
    tcp::socket s(io);
    s.connect({net::ip::make_address("127.0.0.1"), server.port});
    http::request<http::empty_body> req{http::verb::get, c.target, 11};
    req.set(http::field::host, "127.0.0.1");
    if (c.upgrade) {
      req.set(http::field::connection, "Upgrade");
      req.set(http::field::upgrade, "websocket");
      req.set(http::field::sec_websocket_version, "13");
      req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
      if (c.subprotocol) req.set(http::field::sec_websocket_protocol, c.subprotocol);
    }
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), c.expected_status) << c.target;
  }
  // The same request with the subprotocol is upgraded.
  net::io_context io;
  tcp::socket s(io);
  s.connect({net::ip::make_address("127.0.0.1"), server.port});
  http::request<http::empty_body> req{http::verb::get, "/ndt/v7/upload", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_protocol, std::string("chat, ") + ndt7::SUBPROTOCOL);
  http::write(s, req);
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  http::read_header(s, buf, parser);
  EXPECT_EQ(parser.get().result_int(), 101u);
  EXPECT_EQ(parser.get()[http::field::sec_websocket_protocol], ndt7::SUBPROTOCOL);
}

// Test starts per address are rate-limited: an address that keeps
// re-opening tests cannot hold every slot. The rate is checked before the
// one-test-per-address cap.
TEST(Ndt7Server, TestStartsPerAddressAreRateLimited) {
  Ndt7ServerThread server(false, 2.0, "server", 0.25, 2);
  net::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  auto start_from = [&](const char* source) {
    auto s = std::make_unique<tcp::socket>(io);
    s->open(tcp::v4());
    s->bind({net::ip::make_address(source), 0});
    s->connect({net::ip::make_address("127.0.0.1"), server.port});
    http::request<http::empty_body> req{http::verb::get, "/ndt/v7/download", 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_protocol, ndt7::SUBPROTOCOL);
    http::write(*s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    http::read_header(*s, buf, parser);
    const unsigned status = parser.get().result_int();
    if (status == 429) {
      EXPECT_GE(std::stoi(std::string(parser.get()[http::field::retry_after])), 1);
    }
    held.push_back(std::move(s));  // a running test keeps its place
    return status;
  };
  EXPECT_EQ(start_from("127.0.0.2"), 101u);
  EXPECT_EQ(start_from("127.0.0.2"), 503u);  // one test at a time per address
  EXPECT_EQ(start_from("127.0.0.2"), 429u);  // two starts a minute
  EXPECT_EQ(start_from("127.0.0.3"), 101u);  // another address is not affected
}

TEST(Ndt7Server, LocateHandsOutItsOwnUrls) {
  Ndt7ServerThread server(true, 1.0);
  HttpRequest req;
  req.url = server.url("https", "/v2/nearest/ndt/ndt7?client_name=lumora&client_version=0.1.0");
  req.ca_file = PKI + "/ca.pem";
  const Result<HttpReply> replied = http_request(req);
  ASSERT_TRUE(replied) << replied.reason();
  const HttpReply& res = *replied;
  EXPECT_EQ(res.status, 200);
  const Result<std::vector<ndt7::Target>> located = ndt7::parse_locate_reply(res.status, res.body, false);
  ASSERT_TRUE(located) << located.reason() << "\n" << res.body;
  ASSERT_EQ(located.value().size(), 1u) << res.body;
  EXPECT_EQ(located.value()[0].download_url, server.url("wss", "/ndt/v7/download"));
  EXPECT_EQ(located.value()[0].upload_url, server.url("wss", "/ndt/v7/upload"));
}

TEST(Ndt7Server, RefusesBadSettings) {
  net::io_context io;
  service::Ndt7Options opt;
  opt.port = 0;
  opt.address = "0.0.0.0";
  EXPECT_NE(failure_of(service::start_ndt7_server(io, opt)), "");  // plain off loopback
  opt.address = "127.0.0.1";
  opt.cert_file = PKI + "/missing.pem";
  opt.key_file = PKI + "/server.key";
  EXPECT_NE(failure_of(service::start_ndt7_server(io, opt)), "");
  opt.cert_file.clear();
  opt.key_file.clear();
  opt.address = "not-an-address";
  EXPECT_NE(failure_of(service::start_ndt7_server(io, opt)), "");
}

// ---- the client against the real server ------------------------------------

TEST(Ndt7Client, MeasuresBothDirectionsOverTlsThroughLocate) {
  Ndt7ServerThread server(true, 1.0);
  const SpeedTestClient client =
      make_ndt7_client(short_test_options(server.url("https", "/v2/nearest/ndt/ndt7")));
  ASSERT_TRUE(client.available);
  const Result<Speeds> measured = measure_speed(client);
  ASSERT_TRUE(measured) << measured.reason();
  const Speeds& out = *measured;
  EXPECT_GT(out.download, 1.0);  // Mbit/s; loopback moves far more
  EXPECT_GT(out.upload, 1.0);
  EXPECT_LT(out.latency, 100.0);
  // Loopback's round trip rounds to 0.00 ms; the kernel's figure itself is there.
  const Result<double> ms = client.latency();
  ASSERT_TRUE(ms) << ms.reason();
  EXPECT_GT(*ms, 0.0);
}

TEST(Ndt7Client, PlainWebSocketOnLoopbackBothDirections) {
  Ndt7ServerThread server(false, 1.0);
  const Ndt7ClientOptions opt = short_test_options("");
  const Result<Ndt7Test> downloaded = ndt7_download(opt, server.url("ws", "/ndt/v7/download"));
  ASSERT_EQ(failure_of(downloaded), "");  // not refused
  ASSERT_EQ(failure_of(*downloaded), "");
  const Ndt7Transfer& down = **downloaded;
  EXPECT_GT(down.bytes, 0u);
  EXPECT_GT(down.seconds, 0.5);
  EXPECT_LT(down.seconds, 2.0);  // the server ends its 1 s test, not the client's 5 s limit
  ASSERT_TRUE(down.min_rtt_us);
  EXPECT_GT(*down.min_rtt_us, 0);

  const Result<Ndt7Test> uploaded = ndt7_upload(opt, server.url("ws", "/ndt/v7/upload"));
  ASSERT_EQ(nested_failure_of(uploaded), "");
  const Ndt7Transfer& up = **uploaded;
  EXPECT_GT(up.bytes, 0u);
  ASSERT_TRUE(up.last_server);
  EXPECT_EQ(up.last_server->test, "upload");
  ASSERT_TRUE(up.last_server->bytes_received && up.last_server->tcp_elapsed_us);
  // The server's count is of the same bytes: never more than written plus
  // framing, and most of what was written by its last report.
  EXPECT_LE(static_cast<double>(*up.last_server->bytes_received),
            1.01 * static_cast<double>(up.bytes) + 4096);
  EXPECT_GE(static_cast<double>(*up.last_server->bytes_received), 0.5 * static_cast<double>(up.bytes));
}

// The round trips of both transfers over real sockets: the download's are
// the server's TCPInfo, the upload's the client's own socket's, each at its
// time in the transfer, and enough of them past the first second (the
// server and the client sample every 50 ms here) for a figure.
TEST(Ndt7Client, RoundTripsUnderLoadFromEachSender) {
  Ndt7ServerThread server(false, 2.0, "server", 0.05);
  Ndt7ClientOptions opt = short_test_options("");
  opt.upload_s = 2;
  opt.rtt_sample_interval_s = 0.05;
  const Result<Ndt7Test> downloaded = ndt7_download(opt, server.url("ws", "/ndt/v7/download"));
  ASSERT_EQ(nested_failure_of(downloaded), "");
  const Result<Ndt7Test> uploaded = ndt7_upload(opt, server.url("ws", "/ndt/v7/upload"));
  ASSERT_EQ(nested_failure_of(uploaded), "");
  const Ndt7Transfer& down = **downloaded;
  const Ndt7Transfer& up = **uploaded;
  EXPECT_TRUE(down.client_rtt.empty()) << "the download's receiver is not the one to ask";
  EXPECT_FALSE(up.server_rtt.empty()) << "the server's view of the upload is kept too";
  const struct {
    const char* what;
    RttSeries series;
    RttSource source;
    double longest_s;
  } cases[] = {
      {"download", load_round_trips(down, true), RttSource::Server, 2.5},
      {"upload", load_round_trips(up, false), RttSource::Client, opt.upload_s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.series.source, c.source);
    ASSERT_FALSE(c.series.samples.empty());
    std::int64_t last = -1;
    for (const RttSample& s : c.series.samples) {
      EXPECT_GT(s.rtt_us, 0);
      EXPECT_LT(s.rtt_us, 1'000'000);
      EXPECT_GT(s.elapsed_us, last);  // in the order they were taken
      last = s.elapsed_us;
    }
    EXPECT_LE(static_cast<double>(last), c.longest_s * 1e6);
    const Result<LoadedLatency> figure = loaded_latency(c.series.samples, 0.0);
    ASSERT_TRUE(figure) << figure.reason();
    EXPECT_GT(figure->median_ms, 0.0);
    EXPECT_GE(figure->p90_ms, figure->median_ms);
  }
}

TEST(Ndt7Client, CertificateFromAnotherCaIsRefused) {
  Ndt7ServerThread rogue(true, 1.0, "rogue");
  const Result<Ndt7Test> t = ndt7_download(short_test_options(""), rogue.url("wss", "/ndt/v7/download"));
  EXPECT_FALSE(t.ok());  // refused
  EXPECT_NE(failure_of(t).find("TLS"), std::string::npos) << failure_of(t);
}

TEST(Ndt7Client, RefusedHandshakeMovesOnToTheNextServer) {
  ScriptedHttpsServer busy({Reply::html(503, "busy")});
  const std::string busy_ws = "wss://127.0.0.1:" + std::to_string(busy.port());
  Ndt7ServerThread good(true, 1.0);
  const std::string dead = "ws://127.0.0.1:" + std::to_string(ScriptedHttpsServer::closed_port());
  ScriptedHttpsServer locate({Reply::json(
      200,
      locate_json({{busy_ws + "/ndt/v7/download?access_token=a", busy_ws + "/ndt/v7/upload?access_token=a"},
                   {dead + "/ndt/v7/download", dead + "/ndt/v7/upload"},
                   {good.url("wss", "/ndt/v7/download"), good.url("wss", "/ndt/v7/upload")}}))});
  const SpeedTestClient client = make_ndt7_client(short_test_options(locate.base() + "/v2/nearest/ndt/ndt7"));
  const Result<Speeds> measured = measure_speed(client);
  ASSERT_TRUE(measured) << measured.reason();
  const Speeds& out = *measured;
  EXPECT_GT(out.download, 0);
  EXPECT_GT(out.upload, 0);
  // The refusing server was asked once, with the URL exactly as Locate gave it.
  ASSERT_EQ(busy.requests().size(), 1u);
  EXPECT_EQ(busy.requests()[0].target, "/ndt/v7/download?access_token=a");
  EXPECT_EQ(busy.requests()[0].header("Sec-WebSocket-Protocol"), ndt7::SUBPROTOCOL);
  // Locate was asked for the nearest list by name and version.
  ASSERT_EQ(locate.requests().size(), 1u);
  EXPECT_NE(locate.requests()[0].target.find("client_name=lumora"), std::string::npos);
  EXPECT_NE(locate.requests()[0].target.find("client_version="), std::string::npos);
  EXPECT_NE(locate.requests()[0].header("User-Agent").find("lumora/"), std::string::npos);
}

TEST(Ndt7Client, FailsWithAReasonWhenNoServerIsLeft) {
  ScriptedHttpsServer busy({Reply::html(503, "busy")});
  const std::string busy_ws = "wss://127.0.0.1:" + std::to_string(busy.port());
  ScriptedHttpsServer locate(
      {Reply::json(200, locate_json({{busy_ws + "/ndt/v7/download", busy_ws + "/ndt/v7/upload"}}))});
  const Result<Speeds> out =
      measure_speed(make_ndt7_client(short_test_options(locate.base() + "/v2/nearest/ndt/ndt7")));
  EXPECT_FALSE(out.ok());
  const std::string why = failure_of(out);
  EXPECT_NE(why.find("no test server accepted"), std::string::npos) << why;
  EXPECT_NE(why.find("HTTP 503"), std::string::npos) << why;
  EXPECT_NE(why.find("busy"), std::string::npos) << why;
}

TEST(Ndt7Client, LocateRepliesWithoutServers) {
  struct Case {
    Reply reply;
    const char* reason_part;
  };
  const Case cases[] = {
      {Reply::json(204, ""), "capacity"},
      {Reply::json(429, R"({"error":{"title":"Too Many Requests","status":429}})"), "429"},
      {Reply::json(503, ""), "busy (503)"},
      {Reply::json(200, R"({"results":[{"machine":"x","urls":)"), "not JSON"},
      {Reply::html(200, "<html>captive portal</html>"), "not JSON"},
      {Reply::close(), "cannot reach"},
  };
  for (const Case& c : cases) {
    ScriptedHttpsServer locate({c.reply});
    const Result<Speeds> out =
        measure_speed(make_ndt7_client(short_test_options(locate.base() + "/v2/nearest/ndt/ndt7")));
    EXPECT_FALSE(out.ok());
    EXPECT_NE(failure_of(out).find(c.reason_part), std::string::npos) << failure_of(out);
  }
}

TEST(Ndt7Client, SecureModeChecks) {
  struct Case {
    std::string locate_url;
    bool loopback_only;
    std::string ca_file;
    const char* reason_part;
  };
  const Case cases[] = {
      {"http://127.0.0.1:4443/v2/nearest/ndt/ndt7", true, PKI + "/ca.pem", "https://"},
      {"https://locate.example.org/v2/nearest/ndt/ndt7", true, PKI + "/ca.pem", "loopback"},
      {"https://127.0.0.1:4443/v2/nearest/ndt/ndt7", true, PKI + "/nothing-here.pem", "CA bundle"},
  };
  for (const Case& c : cases) {
    Ndt7ClientOptions o = short_test_options(c.locate_url);
    o.loopback_only = c.loopback_only;
    o.ca_file = c.ca_file;
    const Result<Speeds> out = measure_speed(make_ndt7_client(o));
    EXPECT_FALSE(out.ok());
    EXPECT_NE(failure_of(out).find(c.reason_part), std::string::npos) << failure_of(out);
  }
}

// ---- the client against servers that misbehave ------------------------------

TEST(Ndt7Client, SilentServersNeverHangTheTest) {
  struct Case {
    const char* name;
    std::function<void(tcp::socket&)> serve;
    const char* reason_part;
  };
  const Case cases[] = {
      {"accepts TCP, never answers the upgrade", [](tcp::socket& s) { wait_for_hangup(s); },
       "did not answer the WebSocket handshake"},
      {"upgrades, then sends nothing",
       [](tcp::socket& s) {
         websocket::stream<tcp::socket&> ws(s);
         accept_ndt7(ws);
         wait_for_hangup(s);
       },
       "stopped answering"},
  };
  for (const Case& c : cases) {
    FakeTcpServer fake(c.serve);
    const auto t0 = Clock::now();
    const Result<Ndt7Test> t = ndt7_download(short_test_options(""), fake.url("/ndt/v7/download"));
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    EXPECT_NE(nested_failure_of(t).find(c.reason_part), std::string::npos)
        << c.name << ": " << nested_failure_of(t);
    EXPECT_LT(waited, 4.5) << c.name;  // limits of 2 s, so never the full 5 s test
  }
  // TLS: the scripted server completes TLS, reads the upgrade and keeps silent.
  ScriptedHttpsServer silent({Reply::never_answer()});
  const Result<Ndt7Test> t = ndt7_upload(
      short_test_options(""), "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ndt/v7/upload");
  EXPECT_FALSE(t.ok());  // refused
  EXPECT_NE(failure_of(t).find("did not answer"), std::string::npos) << failure_of(t);
}

TEST(Ndt7Client, AbruptCloseKeepsWhatWasMeasured) {
  // Three 64 KiB messages, then the connection drops without a close frame.
  FakeTcpServer midway([](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    accept_ndt7(ws);
    ws.binary(true);
    const std::vector<char> chunk(65536, 'x');
    for (int i = 0; i < 3; ++i) ws.write(net::buffer(chunk));
    s.close();
  });
  Result<Ndt7Test> t = ndt7_download(short_test_options(""), midway.url("/ndt/v7/download"));
  ASSERT_EQ(nested_failure_of(t), "");
  EXPECT_EQ((**t).bytes, 3u * 65536u);

  // Dropped before any data: a failed test, and no retry elsewhere.
  FakeTcpServer at_once([](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    accept_ndt7(ws);
    s.close();
  });
  t = ndt7_download(short_test_options(""), at_once.url("/ndt/v7/download"));
  EXPECT_TRUE(t.ok()) << "refused: " << failure_of(t);
  EXPECT_NE(nested_failure_of(t), "");

  // The upload counts what it wrote when the server vanishes mid-test.
  FakeTcpServer reader([](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    accept_ndt7(ws);
    beast::flat_buffer buf;
    ws.read(buf);
    s.close();
  });
  t = ndt7_upload(short_test_options(""), reader.url("/ndt/v7/upload"));
  ASSERT_EQ(nested_failure_of(t), "");
  EXPECT_GE((**t).bytes, ndt7::MIN_MESSAGE_BYTES);
}

TEST(Ndt7Client, ServerThatDoesNotAgreeToTheSubprotocolIsRefused) {
  FakeTcpServer plain_ws([](tcp::socket& s) {
    websocket::stream<tcp::socket&> ws(s);
    ws.accept();  // no Sec-WebSocket-Protocol in the reply
    wait_for_hangup(s);
  });
  const Result<Ndt7Test> t = ndt7_download(short_test_options(""), plain_ws.url("/ndt/v7/download"));
  EXPECT_FALSE(t.ok());  // refused
  EXPECT_NE(failure_of(t).find("subprotocol"), std::string::npos) << failure_of(t);
}

// ---- a whole run in the local profile ----------------------------------------

TEST(Ndt7Client, WholeRunReportsNonZeroDownloadAndUpload) {
  Ndt7ServerThread server(true, 1.0);
  Ndt7ClientOptions o = short_test_options(server.url("https", "/v2/nearest/ndt/ndt7"));
  o.notice = "[i] Speed test: the local ndt7 measurement server on this machine; no data leaves it.";
  std::string output;
  RunEnv env;
  env.console.write = [&output](std::string_view t) { output += t; };
  env.console.read_line = []() -> std::optional<std::string> { return std::string("Nowhere"); };
  // Only ping answers on this machine: no Wi-Fi tools.
  env.runner = [](const Command& c) -> Result<std::string> {
    if (!c.argv.empty() && c.argv[0] == "ping") return lumora::testing::fixture("ping/linux_loss.txt");
    return lumora::testing::tool_missing();
  };
  env.http = [](const HttpRequest&) -> Result<HttpReply> { return fail("offline"); };
  env.speed = make_ndt7_client(o);
  env.facts.os_family = [] { return std::string("Linux"); };
  env.facts.memory_bytes = [] { return std::optional<std::uint64_t>(8ull << 30); };
  env.facts.logical_processors = [] { return std::optional<unsigned>(4); };
  env.os = "Linux";
  env.server_base = "https://127.0.0.1:9";
  env.cache_file = "/nonexistent-dir/bssid_cache.json";
  env.echo_host = "127.0.0.1";

  EXPECT_EQ(run_program(env), EXIT_OK) << output;
  const auto notice_at = output.find(o.notice);
  ASSERT_NE(notice_at, std::string::npos) << output;
  EXPECT_LT(notice_at, output.find("[1/3] Speed Test..."));
  for (const char* metric : {"Download Speed", "Upload Speed"}) {
    std::smatch m;
    const std::regex re(std::string("  ") + metric + R"( +([0-9.]+) Mbps)");
    ASSERT_TRUE(std::regex_search(output, m, re)) << metric << "\n" << output;
    EXPECT_GT(std::stod(m[1]), 0.0) << metric;
  }
}

}  // namespace
}  // namespace lumora
