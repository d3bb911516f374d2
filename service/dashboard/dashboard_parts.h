// The dashboard's state and the functions its parts share: the routes and
// statistics cache (dashboard.cpp), login and sessions (dashboard_auth.cpp).
// Internal to those files.
#pragma once

#include <atomic>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "dashboard/dashboard.h"
#include "rules/password_hash.h"
#include "dashboard/stats.h"
#include "dashboard/dashboard_sessions.h"
#include "base/log_escape.h"
#include "base/wall_clock.h"

namespace lumora::service {

namespace dash {

using nlohmann::json;

inline constexpr std::string_view ROOT = "/dashboard";

struct CachedResult {
  std::string body;
  std::int64_t at_ms = 0;
  std::string version;  // the store's, when it was computed
};

// Failed logins of one client: a token bucket of login_failures that refills
// one token every login_failure_refill.
struct LoginBucket {
  double tokens = 0;
  std::int64_t at_ms = 0;
};

// The session this instance made for a user the proxy signed in, handed
// out again to that user's requests without a cookie.
struct ProxySession {
  std::string token;
  std::int64_t expires_ms = 0;
};

// Makes room in the login-failure table for one more client when it holds
// `max` or more: forgets first the clients whose buckets are full again,
// then the one with the most failures left (the fullest bucket), never a
// braked one (less than one failure left), whose wait would be cleared.
// `tokens_now` is a bucket's failures left now. False when every client is
// braked: none is forgotten, and the new one cannot be remembered.
bool make_room_for_login_client(std::map<std::string, LoginBucket>& table, std::size_t max, double full,
                                const std::function<double(const LoginBucket&)>& tokens_now);

}  // namespace dash

struct Dashboard {
  DashboardOptions opt;
  PasswordHash password;
  StatsDbPtr stats;
  SessionDbPtr sessions;
  std::mutex m;
  std::map<std::string, dash::CachedResult> cache;
  std::map<std::string, dash::LoginBucket> login_failures;  // client key -> bucket, under m
  std::atomic<int> checks_running{0};                       // password checks computing
  std::atomic<std::size_t> queued{0};                       // requests waiting for a worker
  // Proxy user -> the session made for them here (proxy_session), under m.
  std::map<std::string, dash::ProxySession> proxy_sessions;
  std::unique_ptr<boost::asio::thread_pool> pool;
};

namespace dash {

// ---- replies (dashboard.cpp) ----
void security_headers(DashboardReply& r);
DashboardReply json_reply(int status, const nlohmann::json& body);
// {"status":"error","message":...}
DashboardReply error_reply(int status, const std::string& message);
DashboardReply redirect(const std::string& to, int status = 303);
// One line on stderr, "lumora-server: " first.
void log_line(const std::string& s);

// ---- statistics cache (dashboard.cpp) ----
using Compute = std::function<StatsResult()>;
// Runs `compute` and keeps its answer under `key`; the reply, or the error
// reply when the database could not answer.
DashboardReply compute_and_keep(Dashboard& d, const std::string& key, std::int64_t now_ms,
                                const std::string& version, const Compute& compute);
// Cache keys of the statistics. The buildings table has no days or hours,
// so the viewer's time zone does not change it.
std::string buildings_key(const std::string& range);
std::string campus_key(const std::string& range, const std::string& tz);
std::string building_key(const std::string& name, const std::string& range, const std::string& tz);

// ---- login and sessions (dashboard_auth.cpp) ----
// Returns one of the few password checks allowed at once, taken by
// take_check_slot.
struct CheckSlot {
  Dashboard* d = nullptr;
  CheckSlot() = default;
  explicit CheckSlot(Dashboard& dash) : d(&dash) {}
  CheckSlot(CheckSlot&& o) noexcept : d(std::exchange(o.d, nullptr)) {}
  CheckSlot& operator=(CheckSlot&& o) noexcept {
    if (this != &o) {
      release();
      d = std::exchange(o.d, nullptr);
    }
    return *this;
  }
  ~CheckSlot() { release(); }
  void release() {
    if (d) std::exchange(d, nullptr)->checks_running.fetch_sub(1);
  }
};

// One of the password checks allowed at once; empty when all are taken.
CheckSlot take_check_slot(Dashboard& d);
// What a login POST is refused for before its password is looked at (another
// site's page, the wrong form type, too many failures, or every check slot
// taken); nullopt, with `slot` held, when the password is to be checked.
std::optional<DashboardReply> login_refusal(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms,
                                            CheckSlot& slot);
// A login POST. `slot` is the check slot taken when the request was queued,
// if it was.
DashboardReply login(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms, CheckSlot slot = {});
// Whether the request carries a live session, or why the database cannot
// say.
Result<bool> has_session(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms);
void end_session(Dashboard& d, const DashboardRequest& req);
// A new session's token, stored by its hash.
Result<std::string> new_session(Dashboard& d, std::int64_t now_ms);
// The Set-Cookie value that signs in `user`, vouched for by the proxy on a
// request without a session: the live session made for that user here
// before, while more than half its lifetime is left (its cookie's Max-Age
// what is left), else a new one. `made` says which. One user's cookie-less
// requests thus hold one session, not one each, and cannot push everyone
// else's out of the table.
struct ProxyCookie {
  std::string cookie;
  bool made = false;
};
Result<ProxyCookie> proxy_session(Dashboard& d, const std::string& user, std::int64_t now_ms);
// The proxy's user as logged: its first 100 bytes, cut at a character's
// boundary, with valid UTF-8 kept as it is; controls, line separators,
// bidirectional overrides and bytes that are not UTF-8 written as \xHH, and
// a backslash as \\, so one user is one unambiguous line.
std::string shown_user(std::string_view user);
// Whether the proxy's groups hold one that may use the dashboard (always,
// when no group is required).
bool proxy_group_allowed(const DashboardOptions& opt, std::string_view groups);
std::string session_cookie(const std::string& token, std::chrono::seconds max_age);
// Whether a POST shows that another site's page sent it.
bool from_another_site(const DashboardRequest& req);

}  // namespace dash
}  // namespace lumora::service
