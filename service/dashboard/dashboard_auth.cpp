// The dashboard's login: password checks with their brakes, and sessions
// kept in the store.
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>

#include "dashboard/dashboard_parts.h"

namespace lumora::service::dash {
namespace {

// The __Host- prefix: browsers take the cookie only when it is Secure, has
// Path=/ and names no Domain, so a sibling subdomain cannot set or shadow it.
constexpr std::string_view COOKIE_NAME = "__Host-lumora_dashboard";
constexpr int MAX_SESSIONS = 1000;
// Clients whose login failures are remembered at once.
constexpr std::size_t MAX_LOGIN_CLIENTS = 10000;

}  // namespace

// A new session's token, stored by its hash.
Result<std::string> new_session(Dashboard& d, std::int64_t now_ms) {
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return fail("no random bytes available");
  const std::string token = hex_bytes(raw, sizeof raw);
  const std::int64_t expires =
      now_ms + std::chrono::duration_cast<std::chrono::milliseconds>(d.opt.session_lifetime).count();
  if (const Status stored = session_put(*d.sessions, sha256_hex(token), expires, now_ms, MAX_SESSIONS);
      !stored)
    return stored.failure();
  return token;
}

Result<ProxyCookie> proxy_session(Dashboard& d, const std::string& user, std::int64_t now_ms) {
  const std::int64_t lifetime_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(d.opt.session_lifetime).count();
  std::optional<ProxySession> kept;
  {
    std::lock_guard lock(d.m);
    const auto it = d.proxy_sessions.find(user);
    if (it != d.proxy_sessions.end() && it->second.expires_ms - now_ms > lifetime_ms / 2) kept = it->second;
  }
  if (kept) {
    // Ended meanwhile (a logout, or pruned): a new one is made.
    const Result<bool> alive = session_alive(*d.sessions, sha256_hex(kept->token), now_ms);
    if (!alive) return alive.failure();
    if (*alive)
      return ProxyCookie{
          session_cookie(kept->token, std::chrono::seconds((kept->expires_ms - now_ms) / 1000)), false};
  }
  const Result<std::string> token = new_session(d, now_ms);
  if (!token) return token.failure();
  {
    std::lock_guard lock(d.m);
    // As many users as the session table holds sessions; past that, those
    // whose sessions end first are forgotten (their sessions stay valid).
    if (d.proxy_sessions.size() >= static_cast<std::size_t>(MAX_SESSIONS) && !d.proxy_sessions.count(user)) {
      std::erase_if(d.proxy_sessions,
                    [&](const auto& e) { return e.second.expires_ms - now_ms <= lifetime_ms / 2; });
      if (d.proxy_sessions.size() >= static_cast<std::size_t>(MAX_SESSIONS))
        d.proxy_sessions.erase(std::min_element(
            d.proxy_sessions.begin(), d.proxy_sessions.end(),
            [](const auto& x, const auto& y) { return x.second.expires_ms < y.second.expires_ms; }));
    }
    d.proxy_sessions[user] = ProxySession{*token, now_ms + lifetime_ms};
  }
  return ProxyCookie{session_cookie(*token, d.opt.session_lifetime), true};
}

Result<bool> has_session(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms) {
  const std::string token = cookie_value(req.cookie, COOKIE_NAME);
  if (token.size() != 64) return false;
  return session_alive(*d.sessions, sha256_hex(token), now_ms);
}

void end_session(Dashboard& d, const DashboardRequest& req) {
  const std::string token = cookie_value(req.cookie, COOKIE_NAME);
  if (token.size() != 64) return;
  if (const Status ended = session_delete(*d.sessions, sha256_hex(token)); !ended)
    log_line("dashboard logout: " + log_escaped(ended.reason()));
}

namespace {
// The length of the shortest-form UTF-8 sequence of one scalar value that
// starts `s` (its value in `cp`), or 0 when `s` does not start with one.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(0);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1Fu, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0Fu, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07u, min = 0x10000;
  else return 0;
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that would break or disguise a log line: the C0 and C1
// controls, DEL, the line and paragraph separators and the bidirectional
// overrides and isolates.
bool escaped_in_log(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF;
}

constexpr std::size_t SHOWN_USER_BYTES = 100;
}  // namespace

std::string shown_user(std::string_view user) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  const auto escape = [&](unsigned char b) {
    out += "\\x";
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xF]);
  };
  std::size_t i = 0;
  while (i < user.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_sequence(user.substr(i), cp);
    const std::size_t taken = len == 0 ? 1 : len;
    if (i + taken > SHOWN_USER_BYTES) break;  // cut at a character's boundary
    if (len == 0 || escaped_in_log(cp)) {
      for (std::size_t k = i; k < i + taken; ++k) escape(static_cast<unsigned char>(user[k]));
    } else if (cp == '\\') {
      out += "\\\\";
    } else {
      out.append(user.substr(i, len));
    }
    i += taken;
  }
  return out;
}

bool proxy_group_allowed(const DashboardOptions& opt, std::string_view groups) {
  if (opt.allowed_groups.empty()) return true;
  std::size_t i = 0;
  while (i < groups.size()) {
    const std::size_t end = groups.find_first_of(",; ", i);
    const std::string_view g = groups.substr(i, end == std::string_view::npos ? end : end - i);
    if (!g.empty() &&
        std::find(opt.allowed_groups.begin(), opt.allowed_groups.end(), g) != opt.allowed_groups.end())
      return true;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  return false;
}

std::string session_cookie(const std::string& token, std::chrono::seconds max_age) {
  return std::string(COOKIE_NAME) + "=" + token + "; Path=/; Max-Age=" + std::to_string(max_age.count()) +
         "; HttpOnly; Secure; SameSite=Strict";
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
  return !std::equal(host.begin(), host.end(), req.host.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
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

bool make_room_for_login_client(std::map<std::string, LoginBucket>& table, std::size_t max, double full,
                                const std::function<double(const LoginBucket&)>& tokens_now) {
  if (table.size() < max) return true;
  std::erase_if(table, [&](const auto& e) { return tokens_now(e.second) >= full; });
  if (table.size() < max) return true;
  auto fullest = table.end();
  double most = 1;  // a bucket with less than one failure left is braked
  for (auto it = table.begin(); it != table.end(); ++it) {
    const double t = tokens_now(it->second);
    if (t >= most) {
      most = t;
      fullest = it;
    }
  }
  if (fullest == table.end()) return false;
  table.erase(fullest);
  return true;
}

// Spends one of the client's failures; returns those left.
int record_failure(Dashboard& d, const std::string& client, std::int64_t now_ms) {
  const double refill = static_cast<double>(d.opt.login_failure_refill.count());
  const double full = d.opt.login_failures;
  std::lock_guard lock(d.m);
  auto refilled = [&](const LoginBucket& b) {
    return std::min(full, b.tokens + static_cast<double>(now_ms - b.at_ms) / refill);
  };
  if (!d.login_failures.count(client) &&
      !make_room_for_login_client(d.login_failures, MAX_LOGIN_CLIENTS, full, refilled))
    return static_cast<int>(full) - 1;  // every remembered client is braked: this one goes uncounted
  LoginBucket& b = d.login_failures.try_emplace(client, LoginBucket{full, now_ms}).first->second;
  b.tokens = std::max(0.0, refilled(b) - 1);
  b.at_ms = now_ms;
  return static_cast<int>(b.tokens);
}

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
std::optional<DashboardReply> login_refusal(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms,
                                            CheckSlot& slot) {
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
DashboardReply login(Dashboard& d, const DashboardRequest& req, std::int64_t now_ms, CheckSlot slot) {
  const std::string who = req.client.empty() ? "-" : req.client.substr(0, 12);
  if (auto refused = login_refusal(d, req, now_ms, slot)) return std::move(*refused);
  const auto fields = form_fields(req.body);
  const auto it = fields.find("password");
  const bool ok = it != fields.end() && verify_password_parsed(d, it->second);
  slot.release();
  if (!ok) {
    if (d.opt.on_login_failure) d.opt.on_login_failure();
    const int left = record_failure(d, req.client, now_ms);
    log_line("dashboard login failed from client " + who + " (" + std::to_string(left) +
             " more before a wait)");
    return redirect(std::string(ROOT) + "/login?failed=1");
  }
  const Result<std::string> token = new_session(d, now_ms);
  if (!token) {
    log_line("dashboard login: cannot store the session: " + log_escaped(token.reason()));
    return error_reply(503, "session: cannot be stored now; retry shortly");
  }
  DashboardReply r = redirect(std::string(ROOT) + "/");
  r.headers.emplace_back("Set-Cookie", session_cookie(*token, d.opt.session_lifetime));
  return r;
}

}  // namespace lumora::service::dash
