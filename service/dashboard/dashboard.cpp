// The campus dashboard: its pages and static files, the statistics API with
// its cache, and the dashboard's life (open, handle, close). Login and
// sessions are in dashboard_auth.cpp.
#include "dashboard/dashboard.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>

#include "dashboard/ap_inventory_file.h"
#include "dashboard/ap_names.h"
#include "dashboard/dashboard_csv.h"
#include "dashboard/dashboard_parts.h"
#include "dashboard/figure_digits.h"
#include "rules/validate.h"
#include "rules/json_text.h"

namespace lumora::service {

// Files of service/dashboard/web/, compiled in by dashboard_web.cmake.
struct DashboardAsset {
  const char* name;
  const unsigned char* data;
  // Names are compared as C strings, but the bytes are read with this explicit size, so a file may
  // hold zero bytes and data needs no terminator.
  std::size_t size;
};
extern const DashboardAsset DASHBOARD_ASSETS[];
// The array is declared without a bound, so sizeof cannot give its length here and loops must use
// this count.
extern const std::size_t DASHBOARD_ASSET_COUNT;

namespace dash {
namespace {

// Picks the type by a case-sensitive suffix. Replies also carry nosniff, so a browser will not
// correct a wrong type: a new kind of script or style file needs its own line here, or it goes out
// as octet-stream and is refused.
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

// Exact match by linear scan. The pointer leads into the static table, so callers never free it;
// nullptr means no such name.
const DashboardAsset* find_asset(std::string_view name) {
  for (std::size_t i = 0; i < DASHBOARD_ASSET_COUNT; ++i)
    if (name == DASHBOARD_ASSETS[i].name) return &DASHBOARD_ASSETS[i];
  return nullptr;
}

DashboardReply asset_reply(std::string_view name) {
  const DashboardAsset* a = find_asset(name);
  if (!a) return error_reply(404, "path: no such dashboard file");
  DashboardReply r{
      200, content_type_of(name), {}, std::string(reinterpret_cast<const char*>(a->data), a->size)};
  // Only the success path adds the headers: error_reply has already added them through json_reply,
  // and a second call would append duplicates.
  security_headers(r);
  return r;
}

}  // namespace

// Appends without looking for existing entries, so call it once per reply. The policy starts from
// 'none' and allows only files of the same origin, which means inline scripts and inline styles in
// the pages will not run.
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
  DashboardReply r{status, "application/json", {}, json_text(body)};
  security_headers(r);
  return r;
}

DashboardReply error_reply(int status, const std::string& message) {
  return json_reply(status, {{"status", "error"}, {"message", message}});
}

// The target goes into both the Location header and the short text body, for clients that do not
// follow redirects.
DashboardReply redirect(const std::string& to, int status) {
  DashboardReply r{status, "text/plain; charset=utf-8", {{"Location", to}}, "see " + to + "\n"};
  security_headers(r);
  return r;
}

void log_line(const std::string& s) {
  const std::string line = "lumora-server: " + s + "\n";
  // The whole line goes out in one call, so lines logged by several workers at once do not get
  // mixed.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Runs `compute` and keeps its answer under `key`; the reply, or the error
// reply when the database could not answer.
DashboardReply compute_and_keep(Dashboard& d, const std::string& key, std::int64_t now_ms,
                                const std::string& version, const Compute& compute) {
  if (d.opt.compute_hook) d.opt.compute_hook();
  StatsResult res = compute();
  if (!res) {
    std::fprintf(stderr, "dashboard statistics error: %s\n", log_escaped(res.reason()).c_str());
    return error_reply(503, "store: the database is unavailable; retry shortly");
  }
  if (res->is_null()) {
    std::lock_guard lock(d.m);
    d.cache.erase(key);
    return error_reply(404, key.rfind("access_point|", 0) == 0 ? "bssid: no such access point"
                                                                : "name: no such building");
  }
  nlohmann::json body = *res;
  // Rounded as they are sent: the grades beside them came from the
  // unrounded figures.
  round_figures(body);
  const auto names = d.opt.access_points ? inventory_snapshot(*d.opt.access_points) : InventorySnapshot{};
  name_access_points(body, names.inventory.get());
  if (key.rfind("access_point|", 0) == 0) name_access_point(body, names.inventory.get());
  body["generated_at"] = now_ms;
  DashboardReply r = json_reply(200, body);
  if (d.opt.cache_for.count() > 0) {
    std::lock_guard lock(d.m);
    if (d.cache.size() > 2000) d.cache.clear();
    d.cache[key] = {r.body, now_ms, version};
  }
  return r;
}

// Computes (or reuses) one statistic; the key names the query and its inputs.
// A result is reused only while the store has not changed since it was
// computed (its version, read on every request: one indexed lookup) and for
// at most cache_for, after which a sliding range has moved on; otherwise it
// is computed while the viewer waits. Views read the kept statistics, which
// takes milliseconds, so every view on the page shows the same stored data.
DashboardReply cached_stats(Dashboard& d, const std::string& key, std::int64_t now_ms, Compute compute) {
  const std::int64_t ttl = d.opt.cache_for.count();
  if (ttl <= 0) return compute_and_keep(d, key, now_ms, "", compute);
  // Without the store's version nothing kept can be known to be current.
  const Result<std::string> read = stats_version(*d.stats);
  // A new inventory of access points changes the names in the views.
  const std::string version =
      !read ? std::string()
            : *read + (d.opt.access_points
                           ? "|ap" + std::to_string(inventory_snapshot(*d.opt.access_points).generation)
                           : "");
  if (read) {
    std::lock_guard lock(d.m);
    if (auto it = d.cache.find(key); it != d.cache.end()) {
      const std::int64_t age = now_ms - it->second.at_ms;
      if (it->second.version == version && age >= 0 && age < ttl) {
        DashboardReply r{200, "application/json", {}, it->second.body};
        security_headers(r);
        return r;
      }
    }
  }
  return compute_and_keep(d, key, now_ms, version, compute);
}

std::string buildings_key(const std::string& range) { return "buildings|" + range; }
std::string campus_key(const std::string& range, const std::string& tz) {
  return "campus|" + range + "|" + tz;
}
// A name may itself contain '|', but range and tz cannot, so the key stays unambiguous read from
// the right: name "A|7d" gives "building|A|7d|7d|0".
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
  // A table of the view as CSV: the same path with ".csv", the same
  // parameters, and table= where the view has several.
  std::optional<CsvTable> csv;
  constexpr std::string_view CSV = ".csv";
  if (endpoint.size() > CSV.size() && endpoint.substr(endpoint.size() - CSV.size()) == CSV) {
    endpoint.remove_suffix(CSV.size());
    if (endpoint != "buildings" && endpoint != "building" && endpoint != "campus" && endpoint != "diagnosis")
      return std::nullopt;
    auto t = csv_table(endpoint, field("table", ""));
    if (!t) return error_reply(400, t.reason());
    csv = std::move(*t);
  }
  const std::string range = field("range", "7d");
  const auto length = range_length_ms(range);
  if (!length) return error_reply(400, "range: must be 24h, 7d, 30d or all; received \"" + range + "\"");
  const std::string tz = field("tz", "0");
  int tz_minutes = 0;
  auto [end, ec] = std::from_chars(tz.data(), tz.data() + tz.size(), tz_minutes);
  if (ec != std::errc{} || end != tz.data() + tz.size() || tz_minutes < -840 || tz_minutes > 840)
    return error_reply(400, "tz: must be minutes east of UTC within -840..840; received \"" + tz + "\"");
  StatsQuery q{*length ? now_ms - *length : 0, tz_minutes};
  std::optional<DashboardReply> view;
  if (endpoint == "buildings")
    view = cached_stats(d, buildings_key(range), now_ms, [&d, q] { return stats_buildings(*d.stats, q); });
  else if (endpoint == "campus")
    view = cached_stats(d, campus_key(range, std::to_string(tz_minutes)), now_ms,
                        [&d, q] { return stats_campus(*d.stats, q); });
  else if (endpoint == "building") {
    const std::string name = field("name", "");
    if (name.empty()) return error_reply(400, "name: a building name is required");
    if (name.size() > 200) return error_reply(400, "name: must be at most 200 bytes");
    view = cached_stats(d, building_key(name, range, std::to_string(tz_minutes)), now_ms,
                        [&d, name, q] { return stats_building(*d.stats, name, q); });
  } else if (endpoint == "diagnosis") {
    view = cached_stats(d, "diagnosis|" + range + "|" + std::to_string(tz_minutes), now_ms,
                        [&d, q] { return stats_diagnosis(*d.stats, q); });
  } else if (endpoint == "access_point") {
    const auto given = fields.find("bssid");
    if (given == fields.end() || given->second.empty())
      return error_reply(400, "bssid: an access point's BSSID is required");
    auto bssid = parse_bssid(given->second.substr(0, 64), "bssid");
    if (!bssid) return error_reply(400, bssid.reason());
    view = cached_stats(d, "access_point|" + *bssid + "|" + range + "|" + std::to_string(tz_minutes), now_ms,
                        [&d, b = *bssid, q] { return stats_access_point(*d.stats, b, q); });
  }
  if (!view || !csv || view->status != 200) return view;
  DashboardReply r{200,
                   "text/csv; charset=utf-8; header=present",
                   {},
                   view_csv(*csv, nlohmann::json::parse(view->body), field("search", ""))};
  r.headers.emplace_back("Content-Disposition",
                         "attachment; filename=\"" +
                             csv_file_name(*csv, range, endpoint == "building" ? field("name", "") : "") +
                             "\"");
  security_headers(r);
  return r;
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
  // Signed in by the trusted proxy: its user must be in an allowed group.
  const bool by_proxy = d.opt.proxy_sign_in && !req.proxy_user.empty();
  // The page's static files carry no data: the refusal page needs its style.
  constexpr std::string_view STATIC = "/static/";
  const bool static_file = rest.substr(0, STATIC.size()) == STATIC;
  if (by_proxy && !static_file && !proxy_group_allowed(d.opt, req.proxy_groups)) {
    log_line("dashboard sign-in refused: user " + shown_user(req.proxy_user) +
             " is in no group allowed to use the dashboard");
    constexpr std::string_view API = "/api/";
    if (rest.substr(0, API.size()) == API)
      return error_reply(403, "login: your account is in no group allowed to use the dashboard");
    // A page path gets a page that says so, in the dashboard's own look.
    DashboardReply r = asset_reply("forbidden.html");
    r.status = 403;
    return r;
  }
  if (rest == "/login") {
    if (req.method == "POST") return login(d, req, now_ms, std::move(slot));
    if (!get) return allow("GET, POST");
    if (by_proxy) return redirect(std::string(ROOT) + "/");
    return asset_reply("login.html");
  }
  if (rest == "/logout") {
    if (req.method != "POST") return allow("POST");
    if (from_another_site(req)) return error_reply(403, "logout: must be sent from the dashboard");
    if (by_proxy) log_line("dashboard sign-out: user " + shown_user(req.proxy_user));
    end_session(d, req);
    DashboardReply r = redirect(std::string(ROOT) + "/login");
    r.headers.emplace_back("Set-Cookie", session_cookie("", std::chrono::seconds(0)));
    return r;
  }
  if (static_file) {
    if (!get) return allow("GET");
    const std::string_view name = rest.substr(STATIC.size());
    if (name.find('/') != std::string_view::npos || name.find("..") != std::string_view::npos ||
        name.find(".html") != std::string_view::npos)
      return error_reply(404, "path: no such dashboard file");
    return asset_reply(name);
  }
  const Result<bool> session = has_session(d, req, now_ms);
  if (!session) {
    log_line("dashboard sessions: the database could not answer: " + log_escaped(session.reason()));
    return error_reply(503, "store: the database is unavailable; retry shortly");
  }
  bool authed = *session;
  // The proxy vouches for its user on every request: a request without a
  // session gets the one this instance made for its user, or a new one.
  std::optional<std::string> new_cookie;
  if (by_proxy && !authed) {
    const Result<ProxyCookie> signed_in = proxy_session(d, req.proxy_user, now_ms);
    if (!signed_in) {
      log_line("dashboard sign-in: cannot store the session: " + log_escaped(signed_in.reason()));
      return error_reply(503, "session: cannot be stored now; retry shortly");
    }
    if (signed_in->made) log_line("dashboard sign-in through the proxy: user " + shown_user(req.proxy_user));
    new_cookie = signed_in->cookie;
    authed = true;
  }
  auto with_cookie = [&](DashboardReply r) {
    if (new_cookie) r.headers.emplace_back("Set-Cookie", *new_cookie);
    return r;
  };
  if (rest == "/") {
    if (!get) return allow("GET");
    if (!authed) return redirect(std::string(ROOT) + "/login");
    return with_cookie(asset_reply("index.html"));
  }
  constexpr std::string_view API = "/api/";
  if (rest.substr(0, API.size()) == API) {
    if (!authed) {
      DashboardReply r = error_reply(401, "login: the dashboard needs a login");
      return r;
    }
    if (!get) return allow("GET");
    // Who is signed in, for the page's header: the proxy's user, or null
    // after a password login (everyone shares that one).
    if (rest == "/api/me")
      return with_cookie(json_reply(200, {{"user", by_proxy ? json(req.proxy_user) : json(nullptr)}}));
    if (auto r = api(d, rest.substr(API.size()), query, now_ms)) return with_cookie(std::move(*r));
  }
  return error_reply(404, "path: no such dashboard page");
}

// Browsers that once reached the dashboard over TLS keep to it.
DashboardReply with_hsts(DashboardReply r, const DashboardRequest& req) {
  // The age is in seconds: 31536000 is 365 days. Browsers ignore this header over plain HTTP, so
  // it is sent only on TLS.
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
}  // namespace dash

using namespace dash;

// Runs on the caller's thread with the caller's clock, outside the queue limit and with an empty
// check slot.
std::optional<DashboardReply> dashboard_handle(Dashboard& d, const DashboardRequest& req,
                                               std::int64_t now_ms) {
  return handle_with_headers(d, req, now_ms, {});
}

void dashboard_handle_async(Dashboard& d, DashboardRequest req, std::function<void(DashboardReply)> done) {
  // A login is refused (or its check slot taken) here, before it queues:
  // while the workers compute password checks, a flood of logins would
  // otherwise wait behind them only to be turned away.
  CheckSlot slot;
  if (req.method == "POST" && req.target.substr(0, req.target.find('?')) == std::string(ROOT) + "/login") {
    if (auto refused = login_refusal(d, req, now_ms(), slot))
      return done(with_hsts(std::move(*refused), req));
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
    const auto now = now_ms();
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

Result<DashboardPtr> open_dashboard(const std::string& database_url, const std::string& password_file,
                                    const DashboardOptions& opt) {
  std::ifstream f(password_file);
  if (!f) return fail("cannot read the dashboard password file " + password_file);
  std::string line;
  while (std::getline(f, line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) break;
  }
  auto parsed = parse_password_hash(line);
  if (!parsed)
    return fail("the dashboard password file " + password_file +
                " must hold one line made by lumora-server --hash-password");
  auto stats = open_stats(database_url);
  if (!stats) return fail("dashboard statistics: " + stats.reason());
  auto sessions = open_sessions(database_url, opt.on_disk_full);
  if (!sessions) return fail("dashboard sessions: " + sessions.reason());
  DashboardPtr d(new Dashboard);
  d->opt = opt;
  d->sessions = std::move(sessions).take();
  d->password = std::move(*parsed);
  d->stats = std::move(stats).take();
  d->pool = std::make_unique<boost::asio::thread_pool>(std::max(1u, opt.threads));
  return d;
}

void close_dashboard(Dashboard* d) {
  if (!d) return;
  // Waits for queued and running jobs, which still use d; deleting first would leave them a
  // dangling reference. No new requests may be handed in once closing has begun.
  if (d->pool) d->pool->join();
  delete d;
}

}  // namespace lumora::service
