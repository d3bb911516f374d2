// The ndt7 server behind a reverse proxy that ends TLS (nginx in front of
// the package's plain ws:// server on loopback): the Locate reply hands out
// wss:// only when a trusted proxy says the request came over HTTPS, and the
// per-address test caps count the client the proxy names, never the proxy.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ndt7/ndt7_server.h"
#include "ndt7_rules.h"
#include "result_text.h"

namespace lumora {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

// The proxy's address as the server sees it; 127.0.0.1 is any other local
// process.
constexpr const char* PROXY = "127.0.0.2";
constexpr const char* OTHER = "127.0.0.1";

// The real ndt7 server, plain ws:// on loopback as the package starts it,
// trusting PROXY alone.
struct ProxiedNdt7Server {
  net::io_context io;
  std::thread thread;
  unsigned short port = 0;

  ProxiedNdt7Server() {
    service::Ndt7Options opt;
    opt.port = 0;
    opt.test_seconds = 2;
    opt.starts_per_minute = 0;
    opt.trusted_proxies = {service::parse_cidr(std::string(PROXY) + "/32").value()};
    const auto started = service::start_ndt7_server(io, opt);
    EXPECT_EQ(failure_of(started), "");
    port = started ? started->port : 0;
    thread = std::thread([this] { io.run(); });
  }
  ~ProxiedNdt7Server() {
    io.stop();
    thread.join();
  }
};

struct Sent {
  std::unique_ptr<tcp::socket> socket;  // held open: a running test keeps its place
  unsigned status = 0;
  std::string body;
};

// Sends GET `target` from `source` with `headers`; reads the reply's header
// and, unless it is an upgrade, its body.
Sent send_from(net::io_context& io, unsigned short port, const char* source, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, bool upgrade) {
  Sent out;
  out.socket = std::make_unique<tcp::socket>(io);
  out.socket->open(tcp::v4());
  out.socket->bind({net::ip::make_address(source), 0});
  out.socket->connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "lumora.campus.example.edu");
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::sec_websocket_version, "13");
    req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    req.set(http::field::sec_websocket_protocol, ndt7::SUBPROTOCOL);
  }
  for (const auto& [name, value] : headers) req.set(name, value);
  http::write(*out.socket, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  if (upgrade) {
    http::read_header(*out.socket, buf, parser);
  } else {
    http::read(*out.socket, buf, parser);
    out.body = parser.get().body();
  }
  out.status = parser.get().result_int();
  return out;
}

TEST(Ndt7ServerBehindProxy, LocateSaysWssOnlyWhenTheTrustedProxyEndedTls) {
  ProxiedNdt7Server server;
  struct Case {
    const char* source;
    std::optional<std::string> forwarded_proto;  // nullopt: header left out
    const char* scheme;
  };
  const Case cases[] = {
      {PROXY, "https", "wss"},      {PROXY, "HTTPS", "wss"},  // the scheme's name is case-blind
      {PROXY, std::nullopt, "ws"},  {PROXY, "http", "ws"},
      {PROXY, "https, http", "ws"},  // one proxy, one scheme: a list is not https
      {OTHER, "https", "ws"},        // any other peer cannot turn the reply to wss://
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " X-Forwarded-Proto " + c.forwarded_proto.value_or("(none)"));
    net::io_context io;
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.forwarded_proto) headers.emplace_back("X-Forwarded-Proto", *c.forwarded_proto);
    const Sent got = send_from(io, server.port, c.source,
                               ndt7::LOCATE_PATH + std::string("?client_name=lumora"), headers, false);
    ASSERT_EQ(got.status, 200u) << got.body;
    const nlohmann::json doc = nlohmann::json::parse(got.body);
    const std::string s = c.scheme;
    const nlohmann::json expected = {
        {s + ":///ndt/v7/download", s + "://lumora.campus.example.edu/ndt/v7/download"},
        {s + ":///ndt/v7/upload", s + "://lumora.campus.example.edu/ndt/v7/upload"},
    };
    ASSERT_EQ(doc["results"].size(), 1u) << got.body;
    EXPECT_EQ(doc["results"][0]["urls"], expected) << got.body;
  }
}

// One test at a time per client: behind the proxy the client is the one its
// X-Real-IP names, so two students through one nginx each get a test, and
// the same student twice does not. From any other peer the header is
// ignored: the peer itself is the client.
TEST(Ndt7ServerBehindProxy, TestCapsCountTheClientTheProxyNames) {
  ProxiedNdt7Server server;
  struct Case {
    const char* source;
    const char* real_ip;
    unsigned status;
  };
  const Case cases[] = {
      {PROXY, "192.0.2.10", 101},
      {PROXY, "192.0.2.10", 503},  // that student's test is running
      {PROXY, "192.0.2.11", 101},  // another student through the same proxy
      {PROXY, "192.0.2.10, 192.0.2.12", 400},
      {OTHER, "192.0.2.20", 101},  // counted as OTHER itself
      {OTHER, "192.0.2.21", 503},  // still OTHER, whatever it claims
  };
  net::io_context io;
  std::vector<Sent> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " X-Real-IP " + c.real_ip);
    Sent got = send_from(io, server.port, c.source, ndt7::DOWNLOAD_PATH, {{"X-Real-IP", c.real_ip}}, true);
    EXPECT_EQ(got.status, c.status);
    held.push_back(std::move(got));
  }
}

}  // namespace
}  // namespace lumora
