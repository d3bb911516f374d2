// The campus dashboard: login, sessions, static files and the statistics API.
#include "dashboard.h"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <istream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <thread>

#include "stats.h"
#include "store_sessions.h"

namespace lumora::service {

// Files of service/web/, compiled in by dashboard_web.cmake.
struct DashboardAsset {
  const char* name;
  const unsigned char* data;
  std::size_t size;
};
extern const DashboardAsset DASHBOARD_ASSETS[];
extern const std::size_t DASHBOARD_ASSET_COUNT;

namespace {

using nlohmann::json;

constexpr std::string_view ROOT = "/dashboard";
constexpr std::string_view COOKIE_NAME = "lumora_dashboard";
constexpr int MAX_SESSIONS = 1000;
// Clients whose login failures are remembered at once.
constexpr std::size_t MAX_LOGIN_CLIENTS = 10000;

struct CachedResult {
  std::string body;
  std::int64_t at_ms = 0;
  std::string version;
  bool refreshing = false;  // a worker is recomputing it
};

const char* content_type_of(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    return name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

const DashboardAsset* find_asset(std::string_view name) {
  for (std::size_t i = 0; i < DASHBOARD_ASSET_COUNT; ++i)
    if (name == DASHBOARD_ASSETS[i].name) return &DASHBOARD_ASSETS[i];
  return nullptr;
}

void security_headers(DashboardReply& r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  r.headers.emplace_back("Content-Security-Policy",
                         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                         "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; "
                         "base-uri 'none'");
}

DashboardReply json_reply(int status, const json& body) {
  DashboardReply r{status, "application/json", {}, body.dump(-1, ' ', false, json::error_handler_t::replace)};
  security_headers(r);
  return r;
}

DashboardReply error_reply(int status, const std::string& message) {
  return json_reply(status, {{"status", "error"}, {"message", message}});
}

DashboardReply redirect(const std::string& to, int status = 303) {
  DashboardReply r{status, "text/plain; charset=utf-8", {{"Location", to}}, "see " + to + "\n"};
  security_headers(r);
  return r;
}

DashboardReply asset_reply(std::string_view name) {
  const DashboardAsset* a = find_asset(name);
  if (!a) return error_reply(404, "path: no such dashboard file");
  DashboardReply r{200, content_type_of(name), {},
                   std::string(reinterpret_cast<const char*>(a->data), a->size)};
  security_headers(r);
  return r;
}

// Failed logins of one client: a token bucket of login_failures that refills
// one token every login_failure_refill.
struct LoginBucket {
  double tokens = 0;
  std::int64_t at_ms = 0;
};

void log_line(const std::string& s) {
  const std::string line = "lumora-server: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

struct Dashboard {
  DashboardOptions opt;
  PasswordHash password;
  StatsDbPtr stats;
  SessionDbPtr sessions;
  std::mutex m;
  std::map<std::string, CachedResult> cache;
  std::map<std::string, LoginBucket> login_failures;  // client key -> bucket, under m
  std::atomic<int> checks_running{0};                  // password checks computing
  std::atomic<std::size_t> queued{0};                  // requests waiting for a worker
  std::unique_ptr<boost::asio::thread_pool> pool;
  std::thread warmer;                 // keeps the views computed
  std::condition_variable wake_warmer;
  bool closing = false;               // under m
  unsigned warm_passes = 0;           // under m
};

namespace {

// A new session's token, stored by its hash; "" and the reason on failure.
std::string new_session(Dashboard& d, std::int64_t now_ms, std::string& err) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    err = "no random bytes available";
    return {};
  }
  const std::string token = hex_bytes(raw, sizeof raw);
  const std::int64_t expires =
      now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(d.opt.session_lifetime).count();
  err = session_put(*d.sessions, sha256_hex(token), expires, now_ms, MAX_SESSIONS);
  return err.empty() ? token : std::string();
}

// Whether the request carries a live session; nullopt when the database
// cannot say.
std::optional<bool> has_session(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms) {
  const std::string token = cookie_value(req.cookie, COOKIE_NAME);
  if (token.size() != 64) return false;
  auto alive = session_alive(*d.sessions, sha256_hex(token), now_ms);
  if (!alive) log_line("dashboard sessions: the database could not answer");
  return alive;
}

void end_session(Dashboard& d, const DashboardRequest& req) {
  const std::string token = cookie_value(req.cookie, COOKIE_NAME);
  if (token.size() != 64) return;
  if (auto err = session_delete(*d.sessions, sha256_hex(token)); !err.empty())
    log_line("dashboard logout: " + err);
}

std::string session_cookie(const std::string& token, std::chrono::seconds max_age) {
  return std::string(COOKIE_NAME) + "=" + token + "; Path=" + std::string(ROOT) +
         "; Max-Age=" + std::to_string(max_age.count()) + "; HttpOnly; Secure; SameSite=Strict";
}

bool verify_password_parsed(Dashboard& d, const std::string& password) {
  return password_matches(d.password, password);
}

// Whether a POST shows that another site's page sent it. Browsers send
// Sec-Fetch-Site and Origin with every POST; a request with neither (a
// command-line client) has no other site behind it. The Origin's host must
// be the Host the request was sent to (the scheme may differ behind a proxy
// that ends TLS).
bool from_another_site(const DashboardRequest& req) {
  if (!req.sec_fetch_site.empty() && req.sec_fetch_site != "same-origin" && req.sec_fetch_site != "none")
    return true;
  if (req.origin.empty()) return false;
  // Our pages send no referrer, which makes Chromium's form post say
  // "Origin: null"; its Sec-Fetch-Site then still says same-origin.
  if (req.origin == "null") return req.sec_fetch_site != "same-origin";
  const auto scheme_end = req.origin.find("://");
  if (scheme_end == std::string::npos) return true;  // "null" and other opaque origins
  const std::string_view host = std::string_view(req.origin).substr(scheme_end + 3);
  if (req.host.empty() || host.size() != req.host.size()) return true;
  return !std::equal(host.begin(), host.end(), req.host.begin(),
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                                 std::tolower(static_cast<unsigned char>(b)); });
}

DashboardReply too_many(long wait_s, const std::string& message) {
  DashboardReply r = error_reply(429, message + "; retry after " + std::to_string(wait_s) + " s");
  r.headers.emplace_back("Retry-After", std::to_string(wait_s));
  return r;
}

// Seconds until `client` may fail a login again; 0 when it may now.
long login_wait(Dashboard& d, const std::string& client, std::int64_t now_ms) {
  const double refill = static_cast<double>(d.opt.login_failure_refill.count());
  std::lock_guard lock(d.m);
  const auto it = d.login_failures.find(client);
  if (it == d.login_failures.end()) return 0;
  const double tokens = std::min<double>(
      d.opt.login_failures, it->second.tokens + static_cast<double>(now_ms - it->second.at_ms) / refill);
  if (tokens >= 1) return 0;
  return std::max(1L, static_cast<long>(std::ceil((1 - tokens) * refill / 1000)));
}

// Spends one of the client's failures; returns those left.
int record_failure(Dashboard& d, const std::string& client, std::int64_t now_ms) {
  const double refill = static_cast<double>(d.opt.login_failure_refill.count());
  const double full = d.opt.login_failures;
  std::lock_guard lock(d.m);
  auto refilled = [&](const LoginBucket& b) {
    return std::min(full, b.tokens + static_cast<double>(now_ms - b.at_ms) / refill);
  };
  if (d.login_failures.size() >= MAX_LOGIN_CLIENTS && !d.login_failures.count(client)) {
    std::erase_if(d.login_failures, [&](const auto& e) { return refilled(e.second) >= full; });
    if (d.login_failures.size() >= MAX_LOGIN_CLIENTS) d.login_failures.erase(d.login_failures.begin());
  }
  LoginBucket& b = d.login_failures.try_emplace(client, LoginBucket{full, now_ms}).first->second;
  b.tokens = std::max(0.0, refilled(b) - 1);
  b.at_ms = now_ms;
  return static_cast<int>(b.tokens);
}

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
CheckSlot take_check_slot(Dashboard& d) {
  if (d.checks_running.fetch_add(1) >= d.opt.login_checks_at_once) {
    d.checks_running.fetch_sub(1);
    return {};
  }
  return CheckSlot(d);
}

// What a login POST is refused for before its password is looked at (another
// site's page, the wrong form type, too many failures, or every check slot
// taken); nullopt, with `slot` held, when the password is to be checked.
std::optional<DashboardReply> login_refusal(Dashboard& d, const DashboardRequest& req,
                                            std::int64_t now_ms, CheckSlot& slot) {
  const std::string who = req.client.empty() ? "-" : req.client.substr(0, 12);
  if (from_another_site(req)) {
    log_line("dashboard login refused from client " + who + ": sent from another site");
    return error_reply(403, "login: must be sent from the dashboard's own login page");
  }
  if (req.content_type.rfind("application/x-www-form-urlencoded", 0) != 0)
    return error_reply(415, "Content-Type: must be application/x-www-form-urlencoded");
  if (const long wait = login_wait(d, req.client, now_ms)) {
    log_line("dashboard login refused from client " + who + ": too many failed logins");
    return too_many(wait, "login: too many failed logins from this client");
  }
  // Each check costs a core a fraction of a second: a few at once, the
  // rest are turned away rather than queued.
  if (!slot.d) slot = take_check_slot(d);
  if (!slot.d) return too_many(1, "login: the dashboard is busy checking other logins");
  return std::nullopt;
}

// A login POST. `slot` is the check slot taken when the request was queued,
// if it was.
DashboardReply login(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms,
                     CheckSlot slot = {}) {
  const std::string who = req.client.empty() ? "-" : req.client.substr(0, 12);
  if (auto refused = login_refusal(d, req, now_ms, slot)) return std::move(*refused);
  const auto fields = form_fields(req.body);
  const auto it = fields.find("password");
  const bool ok = it != fields.end() && verify_password_parsed(d, it->second);
  slot.release();
  if (!ok) {
    const int left = record_failure(d, req.client, now_ms);
    log_line("dashboard login failed from client " + who + " (" + std::to_string(left) +
             " more before a wait)");
    return redirect(std::string(ROOT) + "/login?failed=1");
  }
  std::string err;
  const std::string token = new_session(d, now_ms, err);
  if (token.empty()) {
    log_line("dashboard login: cannot store the session: " + err);
    return error_reply(503, "session: cannot be stored now; retry shortly");
  }
  DashboardReply r = redirect(std::string(ROOT) + "/");
  r.headers.emplace_back("Set-Cookie", session_cookie(token, d.opt.session_lifetime));
  return r;
}

using Compute = std::function<StatsResult()>;

// Runs `compute` and keeps its answer under `key`; the reply, or the error
// reply when the database could not answer.
DashboardReply compute_and_keep(Dashboard& d, const std::string& key, std::int64_t now_ms,
                                const std::string& version, const Compute& compute) {
  if (d.opt.compute_hook) d.opt.compute_hook();
  StatsResult res = compute();
  if (!res.error.empty()) {
    std::fprintf(stderr, "dashboard statistics error: %s\n", res.error.c_str());
    std::lock_guard lock(d.m);
    if (auto it = d.cache.find(key); it != d.cache.end()) it->second.refreshing = false;
    return error_reply(503, "store: the database is unavailable; retry shortly");
  }
  if (res.body.is_null()) {
    std::lock_guard lock(d.m);
    d.cache.erase(key);
    return error_reply(404, "name: no such building");
  }
  res.body["generated_at"] = now_ms;
  DashboardReply r = json_reply(200, res.body);
  if (d.opt.cache_for.count() > 0) {
    std::lock_guard lock(d.m);
    if (d.cache.size() > 2000) d.cache.clear();
    d.cache[key] = {r.body, now_ms, version, false};
  }
  return r;
}

// Computes (or reuses) one statistic; the key names the query and its inputs.
// A result is reused for its time (cache_for), and while the data has not
// changed for up to ten times as long. When the data has changed within that
// longer time, the last result answers at once while one worker computes the
// new one: over a million runs a long range takes seconds to compute, and a
// steady stream of uploads would otherwise make every viewer wait for it.
// Older results are never shown; they are computed while the viewer waits.
DashboardReply cached_stats(Dashboard& d, const std::string& key, std::int64_t now_ms,
                            Compute compute) {
  const std::int64_t ttl = d.opt.cache_for.count();
  auto hit = [](const std::string& body) {
    DashboardReply r{200, "application/json", {}, body};
    security_headers(r);
    return r;
  };
  if (ttl <= 0) return compute_and_keep(d, key, now_ms, "", compute);
  std::optional<CachedResult> have;
  {
    std::lock_guard lock(d.m);
    if (auto it = d.cache.find(key); it != d.cache.end()) have = it->second;
  }
  const std::int64_t age = have ? now_ms - have->at_ms : -1;
  if (have && age >= 0 && age < ttl) return hit(have->body);
  const std::string version = stats_version(*d.stats);
  const bool recent = have && age >= 0 && age < 10 * ttl;
  if (recent && !version.empty() && version == have->version) return hit(have->body);
  if (recent) {
    bool start = false;
    {
      std::lock_guard lock(d.m);
      auto it = d.cache.find(key);
      if (it != d.cache.end() && !it->second.refreshing) start = it->second.refreshing = true;
    }
    if (start) {
      boost::asio::post(*d.pool, [&d, key, now_ms, version, compute = std::move(compute)] {
        // A refresh nobody waits for: a failure is logged, never thrown
        // into the pool (which would end the process).
        std::string failure;
        try {
          compute_and_keep(d, key, now_ms, version, compute);
        } catch (const std::exception& e) {
          failure = e.what();
        } catch (...) {
          failure = "unknown error";
        }
        if (!failure.empty()) {
          log_line("dashboard refresh failed: " + failure);
          std::lock_guard lock(d.m);
          if (auto it = d.cache.find(key); it != d.cache.end()) it->second.refreshing = false;
        }
      });
    }
    return hit(have->body);
  }
  return compute_and_keep(d, key, now_ms, version, compute);
}

// Cache keys of the statistics. The buildings table has no days or hours,
// so the viewer's time zone does not change it.
std::string buildings_key(const std::string& range) { return "buildings|" + range; }
std::string campus_key(const std::string& range, const std::string& tz) {
  return "campus|" + range + "|" + tz;
}
std::string building_key(const std::string& name, const std::string& range, const std::string& tz) {
  return "building|" + name + "|" + range + "|" + tz;
}

std::optional<DashboardReply> api(Dashboard& d, std::string_view endpoint, std::string_view query,
                                  std::int64_t now_ms) {
  const auto fields = form_fields(query);
  auto field = [&](const char* k, const char* fallback) {
    auto it = fields.find(k);
    return it == fields.end() ? std::string(fallback) : it->second;
  };
  const std::string range = field("range", "7d");
  const auto length = range_length_ms(range);
  if (!length) return error_reply(400, "range: must be 24h, 7d, 30d or all; received \"" + range + "\"");
  const std::string tz = field("tz", "0");
  int tz_minutes = 0;
  auto [end, ec] = std::from_chars(tz.data(), tz.data() + tz.size(), tz_minutes);
  if (ec != std::errc{} || end != tz.data() + tz.size() || tz_minutes < -840 || tz_minutes > 840)
    return error_reply(400, "tz: must be minutes east of UTC within -840..840; received \"" + tz + "\"");
  StatsQuery q{*length ? now_ms - *length : 0, tz_minutes};
  if (endpoint == "buildings")
    return cached_stats(d, buildings_key(range), now_ms, [&d, q] { return stats_buildings(*d.stats, q); });
  if (endpoint == "campus")
    return cached_stats(d, campus_key(range, std::to_string(tz_minutes)), now_ms, [&d, q] { return stats_campus(*d.stats, q); });
  if (endpoint == "building") {
    const std::string name = field("name", "");
    if (name.empty()) return error_reply(400, "name: a building name is required");
    if (name.size() > 200) return error_reply(400, "name: must be at most 200 bytes");
    return cached_stats(d, building_key(name, range, std::to_string(tz_minutes)), now_ms,
                        [&d, name, q] { return stats_building(*d.stats, name, q); });
  }
  return std::nullopt;
}

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Computes `key` unless its answer is current: computed since the data last
// changed, and not so old that a sliding range has moved on (four cache
// times, so that with a pass every five no answer reaches the ten after which
// a request would wait for it). An all-time answer over unchanged data is
// still current and only marked as checked. False once the dashboard closes.
bool warm(Dashboard& d, const std::string& key, bool sliding, std::int64_t now,
          const std::string& version, const Compute& compute) {
  {
    std::lock_guard lock(d.m);
    if (d.closing) return false;
    auto it = d.cache.find(key);
    if (it != d.cache.end() && it->second.version == version) {
      if (!sliding) {
        it->second.at_ms = now;
        return true;
      }
      if (now - it->second.at_ms < 4 * d.opt.cache_for.count()) return true;
    }
  }
  compute_and_keep(d, key, now, version, compute);
  return true;
}

// One pass of the warmer: the buildings table and the campus view of every
// range first, then the page of every building in the table.
void warm_views(Dashboard& d, int tz_minutes) {
  const std::int64_t now = wall_ms();
  const std::string version = stats_version(*d.stats);
  if (version.empty()) return;  // the database is unavailable: try next time
  const std::string tz = std::to_string(tz_minutes);
  const char* ranges[] = {"24h", "7d", "30d", "all"};
  auto query = [&](const char* range) {
    const std::int64_t length = *range_length_ms(range);
    return StatsQuery{length ? now - length : 0, tz_minutes};
  };
  for (const char* range : ranges) {
    const StatsQuery q = query(range);
    const bool sliding = q.since_ms > 0;
    if (!warm(d, buildings_key(range), sliding, now, version, [&d, q] { return stats_buildings(*d.stats, q); }) ||
        !warm(d, campus_key(range, tz), sliding, now, version, [&d, q] { return stats_campus(*d.stats, q); }))
      return;
  }
  std::vector<std::string> names;
  {
    std::lock_guard lock(d.m);
    auto it = d.cache.find(buildings_key("all"));
    if (it == d.cache.end()) return;
    const auto table = nlohmann::json::parse(it->second.body, nullptr, false);
    if (table.is_discarded()) return;
    for (const auto& b : table["buildings"]) names.push_back(b["name"].get<std::string>());
  }
  // Listed buildings come first; a collection with many more locations keeps
  // the rest for when they are asked for, well within the cache's bound.
  if (names.size() > 250) names.resize(250);
  for (const auto& name : names) {
    for (const char* range : ranges) {
      const StatsQuery q = query(range);
      if (!warm(d, building_key(name, range, tz), q.since_ms > 0, now, version,
                [&d, &name, q] { return stats_building(*d.stats, name, q); }))
        return;
    }
  }
}

void run_warmer(Dashboard& d, int tz_minutes) {
  const auto period = 5 * d.opt.cache_for;
  std::unique_lock lock(d.m);
  while (!d.closing) {
    lock.unlock();
    // A pass that fails is logged and the next one comes as planned.
    try {
      if (d.opt.warm_pass_hook) d.opt.warm_pass_hook();
      warm_views(d, tz_minutes);
    } catch (const std::exception& e) {
      log_line(std::string("dashboard warmer: pass failed: ") + e.what());
    } catch (...) {
      log_line("dashboard warmer: pass failed");
    }
    lock.lock();
    ++d.warm_passes;
    d.wake_warmer.wait_for(lock, period, [&d] { return d.closing; });
  }
}

}  // namespace

unsigned dashboard_warm_passes(Dashboard& d) {
  std::lock_guard lock(d.m);
  return d.warm_passes;
}

namespace {

// `slot`: a password check slot taken for a login POST when it was queued.
std::optional<DashboardReply> handle(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms,
                                     CheckSlot slot) {
  const std::string_view target = req.target;
  const auto qmark = target.find('?');
  const std::string_view path = target.substr(0, qmark);
  const std::string_view query = qmark == std::string_view::npos ? "" : target.substr(qmark + 1);
  if (!is_dashboard_path(path)) return std::nullopt;
  const std::string_view rest = path.substr(ROOT.size());
  const bool get = req.method == "GET";
  auto allow = [](const char* methods) {
    DashboardReply r = error_reply(405, std::string("method: must be ") + methods);
    r.headers.emplace_back("Allow", methods);
    return r;
  };

  if (rest.empty()) return redirect(std::string(ROOT) + "/", 301);
  if (rest == "/login") {
    if (req.method == "POST") return login(d, req, now_ms, std::move(slot));
    if (!get) return allow("GET, POST");
    return asset_reply("login.html");
  }
  if (rest == "/logout") {
    if (req.method != "POST") return allow("POST");
    if (from_another_site(req)) return error_reply(403, "logout: must be sent from the dashboard");
    end_session(d, req);
    DashboardReply r = redirect(std::string(ROOT) + "/login");
    r.headers.emplace_back("Set-Cookie", session_cookie("", std::chrono::seconds(0)));
    return r;
  }
  constexpr std::string_view STATIC = "/static/";
  if (rest.substr(0, STATIC.size()) == STATIC) {
    if (!get) return allow("GET");
    const std::string_view name = rest.substr(STATIC.size());
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find(".html") != std::string_view::npos)
      return error_reply(404, "path: no such dashboard file");
    return asset_reply(name);
  }
  const auto session = has_session(d, req, now_ms);
  if (!session) return error_reply(503, "store: the database is unavailable; retry shortly");
  const bool authed = *session;
  if (rest == "/") {
    if (!get) return allow("GET");
    if (!authed) return redirect(std::string(ROOT) + "/login");
    return asset_reply("index.html");
  }
  constexpr std::string_view API = "/api/";
  if (rest.substr(0, API.size()) == API) {
    if (!authed) {
      DashboardReply r = error_reply(401, "login: the dashboard needs a login");
      return r;
    }
    if (!get) return allow("GET");
    if (auto r = api(d, rest.substr(API.size()), query, now_ms)) return r;
  }
  return error_reply(404, "path: no such dashboard page");
}

// Browsers that once reached the dashboard over TLS keep to it.
DashboardReply with_hsts(DashboardReply r, const DashboardRequest& req) {
  if (req.tls) r.headers.emplace_back("Strict-Transport-Security", "max-age=31536000");
  return r;
}

std::optional<DashboardReply> handle_with_headers(Dashboard& d, const DashboardRequest& req,
                                                  std::int64_t now_ms, CheckSlot slot) {
  auto r = handle(d, req, now_ms, std::move(slot));
  if (r) r = with_hsts(std::move(*r), req);
  return r;
}

}  // namespace

std::optional<DashboardReply> dashboard_handle(Dashboard& d, const DashboardRequest& req,
                                               std::int64_t now_ms) {
  return handle_with_headers(d, req, now_ms, {});
}

void dashboard_handle_async(Dashboard& d, DashboardRequest req,
                            std::function<void(DashboardReply)> done) {
  // A login is refused (or its check slot taken) here, before it queues:
  // while the workers compute password checks, a flood of logins would
  // otherwise wait behind them only to be turned away.
  CheckSlot slot;
  if (req.method == "POST" && req.target.substr(0, req.target.find('?')) == std::string(ROOT) + "/login") {
    if (auto refused = login_refusal(d, req, wall_ms(), slot)) return done(with_hsts(std::move(*refused), req));
  }
  if (d.queued.fetch_add(1) >= d.opt.queue_limit) {
    d.queued.fetch_sub(1);
    DashboardReply r = error_reply(503, "dashboard: busy; retry shortly");
    r.headers.emplace_back("Retry-After", "1");
    return done(with_hsts(std::move(r), req));
  }
  boost::asio::post(*d.pool, [&d, req = std::move(req), done = std::move(done),
                               slot = std::make_shared<CheckSlot>(std::move(slot))] {
    d.queued.fetch_sub(1);
    const auto now = wall_ms();
    DashboardReply r;
    try {
      auto out = handle_with_headers(d, req, now, std::move(*slot));
      r = out ? std::move(*out) : error_reply(404, "path: no such dashboard page");
    } catch (const std::exception& e) {
      log_line(std::string("dashboard error: ") + e.what());
      r = error_reply(500, "dashboard: internal error");
    } catch (...) {
      log_line("dashboard error: unknown error");
      r = error_reply(500, "dashboard: internal error");
    }
    try {
      done(std::move(r));
    } catch (const std::exception& e) {
      log_line(std::string("dashboard reply lost: ") + e.what());
    }
  });
}

std::variant<DashboardPtr, std::string> open_dashboard(const std::string& database_url,
                                                       const std::string& password_file,
                                                       const DashboardOptions& opt) {
  std::ifstream f(password_file);
  if (!f) return "cannot read the dashboard password file " + password_file;
  std::string line;
  while (std::getline(f, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) break;
  }
  auto parsed = parse_password_hash(line);
  if (!parsed)
    return "the dashboard password file " + password_file +
           " must hold one line made by lumora-server --hash-password";
  auto stats = open_stats(database_url);
  if (auto* e = std::get_if<std::string>(&stats)) return "dashboard statistics: " + *e;
  auto sessions = open_sessions(database_url);
  if (auto* e = std::get_if<std::string>(&sessions)) return "dashboard sessions: " + *e;
  DashboardPtr d(new Dashboard);
  d->opt = opt;
  d->sessions = std::move(std::get<SessionDbPtr>(sessions));
  d->password = std::move(*parsed);
  d->stats = std::move(std::get<StatsDbPtr>(stats));
  d->pool = std::make_unique<boost::asio::thread_pool>(std::max(1u, opt.threads));
  if (opt.keep_warm_tz && opt.cache_for.count() > 0) {
    Dashboard& dr = *d;
    d->warmer = std::thread([&dr, tz = *opt.keep_warm_tz] { run_warmer(dr, tz); });
  }
  return d;
}

void close_dashboard(Dashboard* d) {
  if (!d) return;
  {
    std::lock_guard lock(d->m);
    d->closing = true;
  }
  d->wake_warmer.notify_all();
  if (d->warmer.joinable()) d->warmer.join();
  if (d->pool) d->pool->join();
  delete d;
}

}  // namespace lumora::service
