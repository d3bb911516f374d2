// The campus dashboard under /dashboard: static pages (embedded at build
// time from service/dashboard/web/) and a read-only JSON statistics API, for campus IT
// only. Login: a password checked against a PBKDF2-HMAC-SHA256 hash read from
// a file at start; a successful login sets a session cookie (random token,
// HttpOnly, Secure, SameSite=Strict, expiry). The client endpoints of the
// collection service are not affected.
//
// Paths:
//   GET  /dashboard/                  the page (login required)
//   GET  /dashboard/login             the login form
//   POST /dashboard/login             password=...  (form encoded)
//   POST /dashboard/logout
//   GET  /dashboard/static/NAME       style sheets and scripts (no data)
//   GET  /dashboard/api/buildings?range=24h|7d|30d|all&tz=MINUTES
//   GET  /dashboard/api/building?name=NAME&range=...&tz=...
//   GET  /dashboard/api/campus?range=...&tz=...
//   GET  /dashboard/api/me                 who is signed in
//   GET  /dashboard/api/VIEW.csv?...&table=T  a table of a view as CSV
//                                          (dashboard_csv.h)
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rules/dashboard_request.h"
#include "rules/password_hash.h"
#include "result.h"

namespace lumora::service {

struct ApInventoryFile;

struct DashboardOptions {
  std::chrono::seconds session_lifetime{8 * 3600};
  std::function<void()> on_login_failure;  // runs on every failed login when set
  // A computed statistic is reused while the store has not changed since
  // (checked on every request) and for at most this long, after which a
  // sliding range has moved on. 0 computes every request afresh.
  std::chrono::milliseconds cache_for{30000};
  unsigned threads = 2;  // workers that run the queries
  // Login brake, per client key: failed logins allowed in a burst, and their
  // refill rate; over it a login is refused with 429 and Retry-After. Password
  // checks computing at once, dashboard-wide; further logins get 429 at once.
  int login_failures = 5;
  std::chrono::milliseconds login_failure_refill{std::chrono::seconds(60) / 5};
  int login_checks_at_once = 2;
  // Sign-in through the reverse proxy: with proxy_sign_in, a request whose
  // proxy_user is set (the collector sets it only from a trusted proxy) is
  // signed in as that user, and needs one of allowed_groups among its
  // proxy_groups when that list is not empty. The password login stays.
  bool proxy_sign_in = false;
  std::vector<std::string> allowed_groups;
  // SQLite: runs when a session's write meets a full disk; true when it made
  // room (the disk reserve given back) and the write runs once more.
  std::function<bool()> on_disk_full;
  // Requests waiting for a worker at once; further ones get 503 at once.
  std::size_t queue_limit = 256;
  // The campus's inventory of access points (ap_inventory_file.h): the
  // access-point rows carry the name and floor it gives their BSSID. None:
  // those members are null.
  std::shared_ptr<ApInventoryFile> access_points;
  // Tests only: runs before every statistic is computed (it may throw).
  std::function<void()> compute_hook;
};

struct DashboardRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query
  std::string cookie;  // Cookie header
  std::string content_type;
  std::string body;
  std::string client;          // the client key (keyed hash of the address)
  std::string origin;          // Origin header
  std::string sec_fetch_site;  // Sec-Fetch-Site header
  std::string host;            // Host header
  bool tls = false;            // came over HTTPS (ours, or a trusted proxy's): replies carry HSTS
  std::string proxy_user;      // signed in by the trusted proxy; empty: none
  std::string proxy_groups;    // the proxy's group header (names split by , ; or space)

  DashboardRequest() = default;
  // The request line, cookie and body; the rest is set by name.
  DashboardRequest(std::string method_in, std::string target_in, std::string cookie_in = {},
                   std::string content_type_in = {}, std::string body_in = {})
      : method(std::move(method_in)),
        target(std::move(target_in)),
        cookie(std::move(cookie_in)),
        content_type(std::move(content_type_in)),
        body(std::move(body_in)) {}
};

struct DashboardReply {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
  std::string body;
};

struct Dashboard;
void close_dashboard(Dashboard* d);
struct DashboardCloser {
  void operator()(Dashboard* d) const { close_dashboard(d); }
};
using DashboardPtr = std::unique_ptr<Dashboard, DashboardCloser>;

// Reads the password hash from `password_file` and opens read-only
// statistics connections to `database_url`.
Result<DashboardPtr> open_dashboard(const std::string& database_url, const std::string& password_file,
                                    const DashboardOptions& opt = {});

// Answers one request on the calling thread; nullopt when the path is not
// the dashboard's. now_ms is UTC milliseconds since the epoch.
std::optional<DashboardReply> dashboard_handle(Dashboard& d, const DashboardRequest& req,
                                               std::int64_t now_ms);

// The same on the dashboard's own worker threads, so slow statistics never
// hold up the service's I/O threads; `done` runs on a worker (or at once,
// on the caller's thread, for a login turned away before it queues).
void dashboard_handle_async(Dashboard& d, DashboardRequest req, std::function<void(DashboardReply)> done);

}  // namespace lumora::service
