// The collection service's whole request path in process: the real collector
// (plain HTTP on 127.0.0.1, a SQLite store in a private folder, the write
// queue, the dashboard behind its login) on an I/O thread of its own, as
// lumora-server runs it. Each input is the bytes of one connection, sent over
// loopback: one or more requests to /log-wifi, /resolve-bssid/, /vote-bssid,
// /healthz and /dashboard. The first byte sets the size of the pieces they
// are written in (0: one write); "$SID" in the rest becomes the token of a
// live dashboard session, made at start.
//
// Findings: anything a sanitizer reports; an exception escaping to the I/O
// loop (the process ends); a 500, which a handler answers only when it
// caught a throw; a reply that is not well-formed HTTP, or a JSON reply that
// is not valid UTF-8 JSON; a connection the server keeps open after the
// client has finished sending.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "http/collector.h"
#include "dashboard/dashboard.h"
#include "fuzz_check.h"
#include "loopback_wire.h"
#include "rules/password_hash.h"
#include "scratch_dir.h"
#include "store/store.h"
#include "store/write_queue.h"

using namespace lumora;
using namespace lumora::service;
namespace net = boost::asio;

namespace {

constexpr const char* PASSWORD = "fuzz dashboard password";
constexpr std::string_view SESSION_MARK = "$SID";

struct Server {
  StorePtr store;
  WriteQueuePtr queue;
  DashboardPtr dashboard;
  net::io_context io{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::shared_ptr<Collector> collector;
  std::thread thread;
  unsigned short port = 0;
  std::string session;  // the live session's token
};

// Logs in through the dashboard itself; the session's token.
std::string log_in(Dashboard& d) {
  DashboardRequest req("POST", "/dashboard/login", "", "application/x-www-form-urlencoded",
                       "password=fuzz+dashboard+password");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const auto r = dashboard_handle(d, req, now);
  FUZZ_CHECK(r && r->status == 303);
  std::string token;
  for (const auto& [k, v] : r->headers) {
    const auto eq = v.find('='), semi = v.find(';');
    if (k == "Set-Cookie" && eq != std::string::npos && semi != std::string::npos)
      token = v.substr(eq + 1, semi - eq - 1);
  }
  FUZZ_CHECK(token.size() == 64);
  return token;
}

// Started once and never stopped: the process ends with it, its I/O thread
// still running (its state stays reachable, so no leak is reported).
Server& server() {
  static Server* s = [] {
    auto* srv = new Server;
    const std::string dir = fuzz::scratch_dir() + "/collector";
    std::filesystem::create_directories(dir);
    std::atexit([] { std::filesystem::remove_all(fuzz::scratch_dir()); });
    auto opened = open_store("sqlite:" + dir + "/lumora.db");
    FUZZ_CHECK(opened.ok());
    srv->store = std::move(opened).take();
    srv->queue = start_write_queue(*srv->store, 1000, 100);
    const std::string password_file = dir + "/dashboard.password";
    std::ofstream(password_file) << hash_password(PASSWORD, MIN_PASSWORD_ITERATIONS).value() << "\n";
    DashboardOptions dopt;
    dopt.threads = 1;
    auto d = open_dashboard("sqlite:" + dir + "/lumora.db", password_file, dopt);
    FUZZ_CHECK(d.ok());
    srv->dashboard = std::move(d).take();
    srv->session = log_in(*srv->dashboard);

    CollectorOptions opt;
    opt.address = "127.0.0.1";
    opt.port = 0;
    opt.secret = "fuzz-secret-0123456789abcdef";
    opt.rate_per_second = 0;
    opt.log_requests = false;  // a line per request would drown the fuzzer's own output
    opt.request_timeout = std::chrono::milliseconds(2000);
    opt.dashboard = srv->dashboard.get();
    auto started = start_collector(srv->io, opt, *srv->store, *srv->queue);
    FUZZ_CHECK(started.ok());
    srv->collector = started->collector;
    srv->port = started->port;
    srv->thread = std::thread([srv] { srv->io.run(); });
    return srv;
  }();
  return *s;
}

std::string with_session(std::string_view wire, const std::string& token) {
  std::string out;
  for (;;) {
    const auto at = wire.find(SESSION_MARK);
    out.append(wire.substr(0, at));
    if (at == std::string_view::npos) return out;
    out += token;
    wire.remove_prefix(at + SESSION_MARK.size());
  }
}

bool is_known_status(int s) {
  switch (s) {
    case 100:
    case 200:
    case 301:
    case 303:
    case 400:
    case 401:
    case 403:
    case 404:
    case 405:
    case 408:
    case 413:
    case 415:
    case 422:
    case 429:
    case 431:
    case 503:
      return true;
    default:
      return false;
  }
}

void check_reply(const fuzz::Response& r) {
  FUZZ_CHECK(r.status != 500);  // a handler threw
  FUZZ_CHECK(is_known_status(r.status));
  if (r.status == 100) return;
  if (r.content_type != "application/json") {
    // The dashboard's pages, files and redirects.
    FUZZ_CHECK(r.status < 400);
    return;
  }
  FUZZ_CHECK(fuzz::is_utf8(r.body));
  const auto j = nlohmann::json::parse(r.body, nullptr, false);
  FUZZ_CHECK(!j.is_discarded());
  if (r.status >= 400) {
    FUZZ_CHECK(j.is_object() && j.value("status", "") == "error");
    FUZZ_CHECK(j.contains("message") && j["message"].is_string());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Server& srv = server();
  if (size == 0) return 0;
  const std::size_t piece = data[0];
  const std::string wire = with_session(fuzz::as_text(data + 1, size - 1), srv.session);
  const auto got = fuzz::exchange(srv.port, wire, piece, std::chrono::milliseconds(5000));
  FUZZ_CHECK(got.has_value());  // the server must end the connection
  const auto replies = fuzz::parse_responses(*got);
  FUZZ_CHECK(replies.whole);
  for (const auto& r : replies.list) check_reply(r);
  // A logout ends the session the next inputs are meant to carry.
  if (wire.find("logout") != std::string::npos) srv.session = log_in(*srv.dashboard);
  return 0;
}
