// The ndt7 measurement server's whole request path in process: the real
// server (plain ws:// on 127.0.0.1, tests of 50 ms) on an I/O thread of its
// own. Each input is the bytes of one connection, sent over loopback: the
// Locate request, or an upgrade to a download or upload test followed by the
// client's WebSocket frames. The first byte's low seven bits set the size of
// the pieces they are written in (0: one write); its top bit keeps the
// connection open for the length of a test before the client stops sending,
// so that the test runs to its end.
//
// Findings: anything a sanitizer reports; an exception escaping to the I/O
// loop (the process ends); a 500, which a handler answers only when it
// caught a throw; a reply that is not well-formed HTTP; a Locate reply that
// is not valid UTF-8 JSON naming this server's two test URLs; a WebSocket
// frame from the server that is malformed, or a Measurement that is not
// JSON; a connection the server keeps open after the client has finished.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fuzz_check.h"
#include "loopback_wire.h"
#include "ndt7_rules.h"
#include "ndt7/ndt7_server.h"

using namespace lumora;
using namespace lumora::service;
namespace net = boost::asio;

namespace {

constexpr auto TEST_LENGTH = std::chrono::milliseconds(50);

struct Server {
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::thread thread;
  unsigned short port = 0;
};

// Started once and never stopped, like the collector's target.
Server& server() {
  static Server* s = [] {
    auto* srv = new Server;
    Ndt7Options opt;
    opt.address = "127.0.0.1";
    opt.port = 0;
    opt.test_seconds = std::chrono::duration<double>(TEST_LENGTH).count();
    opt.measurement_interval_s = 0.01;
    opt.request_timeout = std::chrono::milliseconds(2000);
    // Every input comes from 127.0.0.1: no limit on test starts per address,
    // or all but the first few upgrades would be refused with 429.
    opt.starts_per_minute = 0;
    auto started = start_ndt7_server(srv->io, opt);
    FUZZ_CHECK(started.ok());
    srv->port = started->port;
    srv->thread = std::thread([srv] { srv->io.run(); });
    return srv;
  }();
  return *s;
}

bool ends_with(const std::string& s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

void check_locate(const std::string& body) {
  FUZZ_CHECK(fuzz::is_utf8(body));
  const auto j = nlohmann::json::parse(body, nullptr, false);
  FUZZ_CHECK(!j.is_discarded() && j.contains("results") && j["results"].size() == 1);
  const auto& urls = j["results"][0]["urls"];
  for (const char* path : {ndt7::DOWNLOAD_PATH, ndt7::UPLOAD_PATH}) {
    const auto it = urls.find(std::string("ws://") + path);
    FUZZ_CHECK(it != urls.end() && it->is_string());
    const auto url = it->get<std::string>();
    FUZZ_CHECK(url.rfind("ws://", 0) == 0 && ends_with(url, path));
  }
}

// The server's WebSocket frames after the upgrade: unmasked, each complete
// but perhaps the last (a test aborted mid-message); every text message a
// Measurement.
void check_frames(std::string_view bytes) {
  while (bytes.size() >= 2) {
    const auto b0 = static_cast<unsigned char>(bytes[0]), b1 = static_cast<unsigned char>(bytes[1]);
    const unsigned opcode = b0 & 0x0Fu;
    FUZZ_CHECK((b0 & 0x70u) == 0);  // no reserved bits
    FUZZ_CHECK((b1 & 0x80u) == 0);  // a server never masks
    FUZZ_CHECK(opcode == 1 || opcode == 2 || opcode == 8 || opcode == 9 || opcode == 10);
    std::size_t len = b1 & 0x7Fu, head = 2;
    if (len >= 126) {
      const std::size_t n = len == 126 ? 2 : 8;
      if (bytes.size() < 2 + n) return;
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(bytes[2 + i]);
      head += n;
    }
    if (bytes.size() - head < len) return;  // cut off by the close
    const std::string_view payload = bytes.substr(head, len);
    if (opcode == 1) {
      const auto m = nlohmann::json::parse(payload, nullptr, false);
      FUZZ_CHECK(!m.is_discarded() && m.value("Origin", "") == "server");
      FUZZ_CHECK(m.contains("AppInfo") && m["AppInfo"]["NumBytes"].is_number_integer());
    }
    bytes.remove_prefix(head + len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& srv = server();
  if (size == 0) return 0;
  const std::size_t piece = data[0] & 0x7Fu;
  const auto hold = (data[0] & 0x80u) ? TEST_LENGTH : std::chrono::milliseconds(0);
  const std::string_view wire = fuzz::as_text(data + 1, size - 1);
  const auto got = fuzz::exchange(srv.port, wire, piece, std::chrono::milliseconds(8000), hold);
  FUZZ_CHECK(got.has_value());  // the server must end the connection
  const auto replies = fuzz::parse_responses(*got);
  FUZZ_CHECK(replies.list.size() <= 1);  // one request per connection
  if (replies.list.empty()) {
    FUZZ_CHECK(replies.whole);
    return 0;
  }
  const auto& r = replies.list[0];
  FUZZ_CHECK(r.status != 500);  // a handler threw
  switch (r.status) {
    case 101: {
      // What follows the 101 is the test's frames.
      const std::size_t end = got->find("\r\n\r\n");
      FUZZ_CHECK(end != std::string::npos);
      check_frames(std::string_view(*got).substr(end + 4));
      return 0;
    }
    case 200:
      check_locate(r.body);
      break;
    case 400:
    case 404:
    case 408:
    case 413:
    case 429:
    case 431:
    case 503:
      if (r.content_type == "application/json") {
        const auto j = nlohmann::json::parse(r.body, nullptr, false);
        FUZZ_CHECK(!j.is_discarded() && j.value("status", "") == "error");
      }
      break;
    default:
      FUZZ_CHECK(r.status == 426);  // Beast's answer to a WebSocket version other than 13
  }
  FUZZ_CHECK(replies.whole);
  return 0;
}
