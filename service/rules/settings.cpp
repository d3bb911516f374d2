#include "rules/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>
#include <type_traits>
#include <utility>

#include "rules/listen_address.h"

namespace lumora::service {

const char* const HELP_TEXT =
    R"(Usage: lumora-server [settings]

The Lumora collection service: stores Wi-Fi measurements (POST /log-wifi) and
keeps the crowd-sourced access-point registry (GET /resolve-bssid/<bssid>,
POST /vote-bssid), and runs the ndt7 measurement server beside it.

  --settings-file FILE     read settings from FILE, the KEY=value file of the
                           systemd unit (LUMORA_DATABASE, LUMORA_OPTIONS), for
                           a host without systemd; settings on the command
                           line come after the file's: a single one replaces
                           the file's, a repeatable one adds to them
  --listen ADDR            address to listen on (default 127.0.0.1; :: for all)
  --port N                 collection service port (default 8443; 0 picks one)
  --tls-cert FILE          TLS certificate chain (PEM)
  --tls-key FILE           TLS private key (PEM); without both TLS files the
                           service speaks plain HTTP and only on loopback,
                           behind a reverse proxy
  --database URL           sqlite:PATH (default sqlite:lumora.db) or
                           postgresql://user@host/db (libpq connection URI)
  --secret-file FILE       key of the voter-key hash (at least 16 bytes;
                           required; never stored in the database)
  --trusted-proxy CIDR     peer whose X-Real-IP header names the client (and
                           whose X-Forwarded-Proto says the browser used
                           HTTPS); repeatable (default 127.0.0.1 and ::1 when
                           the service speaks plain HTTP behind a proxy;
                           none when it has its own TLS files)
  --campus-net CIDR[,identity=N]
                           the campus's own network; repeatable, one network
                           each (default the private ranges 10/8, 172.16/12,
                           192.168/16, fc00::/7 and loopback). Inside them
                           every address is its own client, or with
                           identity=N every /N (from the network's own
                           prefix to 32 or 128; default 32 and 128); only
                           they vote
  --outside-ipv6-prefix N  outside the campus networks, IPv6 addresses
                           within one /N count as one client (default 56)
  --daily-uploads N        runs one client may store per UTC day (default
                           100; 0 no budget); more get 429
  --daily-uploads-per-prefix N
                           runs one IPv6 /64 or IPv4 /24 may store per UTC
                           day, whatever its clients (default 5000; 0 no
                           ceiling); more get 429
  --min-free-mb N          below N MiB free on the SQLite database's disk,
                           uploads and votes get 507 (default the smaller of
                           2048 and 5 % of the volume)
  --disk-reserve-mb N      a file of N MiB beside the SQLite database
                           (DATABASE.reserve), given back when the disk is
                           full so that logins and pruning can still write
                           (default 8; 0 none)
  --dashboard-net CIDR     network from which /dashboard may be reached;
                           repeatable (default everywhere)
  --dashboard-password-file FILE
                           serve the campus dashboard under /dashboard, with
                           the login password whose hash FILE holds (one
                           line from --hash-password); without it, no
                           dashboard
  --dashboard-user-header NAME
                           sign dashboard users in through the reverse
                           proxy: the header (e.g. X-Remote-User) in which a
                           --trusted-proxy names the user it signed in; from
                           any other peer it is ignored. The password login
                           stays
  --dashboard-group-header NAME
                           the header in which the proxy lists the user's
                           groups (separated by , ; or spaces)
  --dashboard-groups LIST  groups allowed in (comma-separated); needs
                           --dashboard-group-header
  --access-points-file FILE
                           the access points' names, from the Wi-Fi
                           controller's inventory: CSV with a header row
                           naming bssid (or mac) and name, and optionally
                           building and floor; the dashboard shows each
                           access point's name and floor beside its BSSID.
                           Read at start and again when it changes (looked
                           at once a minute); needs the dashboard
  --hash-password          read a password on standard input, print its hash
                           line for --dashboard-password-file, and exit
  --ndt7-port N            ndt7 measurement server port (default 4443)
  --no-ndt7                do not start the ndt7 measurement server
  --ndt7-seconds S         length of each ndt7 test (default 10)
  --threads N              I/O threads (default 2)
  --rate-limit R           requests per second per client (default 20; 0 off)
  --rate-burst B           burst size per client (default 60)
  --queue-size N           writes waiting for the disk before 503 (default 20000)
  --batch-max N            writes per transaction at most (default 2000)
  --request-timeout-ms N   time limit of a request or an idle keep-alive
                           wait (default 10000; at most 600000)
  --tls-handshake-timeout-ms N
                           time limit of a TLS handshake (default 5000)
  --max-connections N      connections at once per listener (default: half
                           of the open-file limit, less a reserve)
  --max-connections-per-client N
                           connections at once from one client address per
                           listener (default 64; trusted proxies exempt)
  --ndt7-max-tests N       ndt7 tests at once (default 4; one per client
                           address); others are told to retry (503)
  --ndt7-starts-per-minute N
                           ndt7 tests one address may start per minute
                           (default 6; 0 no limit); more get 429
  --vote-window-minutes N  a vote counts only if the same client uploaded a
                           measurement with its BSSID and building at most
                           N minutes before (default 15)
  --vote-daily-bssids N    access points one client may vote for in 24 hours
                           (default 20)
  --retention-days N       delete measurements older than N days, and votes
                           that old on access points never confirmed
                           (default 400; 0 keeps everything)
  --metrics-listen ADDR:PORT
                           serve Prometheus metrics at GET /metrics on their
                           own listener, plain HTTP (e.g. 127.0.0.1:9464;
                           keep it on loopback or the monitoring network);
                           default off
  --quiet                  no per-request log lines
  --version                print the version and exit
  --help                   show this text

SIGTERM or SIGINT stops the service gracefully: no new connections, requests
in flight are answered and committed, then the database is closed.
)";

namespace {
template <class T>
bool to_number(const std::string& s, T& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc{} && end == s.data() + s.size();
}

std::string text_of(double v) {
  std::ostringstream o;
  o << v;
  return o.str();
}

// Reads a number within [lo, hi]; a failure says what is allowed.
template <class T>
Result<T> bounded(const std::string& v, T lo, T hi) {
  T n{};
  if constexpr (std::is_floating_point_v<T>) {
    if (!to_number(v, n) || !std::isfinite(n) || n < lo || n > hi)
      return fail("must be a number from " + text_of(lo) + " to " + text_of(hi));
  } else {
    if (!to_number(v, n) || n < lo || n > hi)
      return fail("must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
  }
  return n;
}
}  // namespace

Result<ParsedSettings> parse_settings(const std::vector<std::string>& args) {
  ServerSettings s;
  std::vector<Cidr> proxies, campus;
  std::vector<unsigned> identity;  // campus[i]'s identity prefix
  bool proxies_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    auto missing = [&] { return fail(a + " needs a value"); };
    auto bad = [&] { return fail("bad value for " + a + ": " + v); };
    auto out_of_range = [&](const std::string& why) {
      return fail("bad value for " + a + ": " + v + " (" + why + ")");
    };
    // Sets `out` to the value when it lies within [lo, hi]; else why not.
    auto within = [&]<class T>(T& out, std::type_identity_t<T> lo, std::type_identity_t<T> hi) -> Status {
      const auto n = bounded(v, lo, hi);
      if (!n) return out_of_range(n.reason());
      out = *n;
      return Done{};
    };
    if (a == "--help" || a == "-h") return ParsedSettings{ShowHelp{}};
    if (a == "--version") return ParsedSettings{ShowVersion{}};
    if (a == "--no-ndt7") {
      s.ndt7 = false;
      continue;
    }
    if (a == "--quiet") {
      s.collector.log_requests = false;
      continue;
    }
    if (!value(v)) {
      if (a.rfind("--", 0) == 0 && a != "--") return missing();
      return fail("unknown argument: " + a);
    }
    if (a == "--listen") s.collector.address = v;
    else if (a == "--port") {
      if (!to_number(v, s.collector.port)) return bad();
    } else if (a == "--tls-cert") s.collector.cert_file = v;
    else if (a == "--tls-key") s.collector.key_file = v;
    else if (a == "--database") s.database = v;
    else if (a == "--secret-file") s.secret_file = v;
    else if (a == "--dashboard-password-file") s.dashboard_password_file = v;
    else if (a == "--trusted-proxy") {
      auto c = parse_cidr(v);
      if (!c) return fail("--trusted-proxy: " + c.reason());
      proxies.push_back(*c);
      proxies_given = true;
    } else if (a == "--campus-net") {
      auto c = parse_campus_net(v);
      if (!c) return fail(a + ": " + c.reason());
      campus.push_back(c->net);
      identity.push_back(c->identity);
    } else if (a == "--dashboard-net") {
      auto c = parse_cidr(v);
      if (!c) return fail(a + ": " + c.reason());
      s.collector.dashboard_nets.push_back(*c);
    } else if (a == "--outside-ipv6-prefix") {
      if (auto ok = within(s.collector.clients.outside_v6_prefix, 16u, 128u); !ok) return ok.failure();
    } else if (a == "--daily-uploads") {
      if (auto ok = within(s.collector.daily_uploads, 0L, 10'000'000L); !ok) return ok.failure();
    } else if (a == "--daily-uploads-per-prefix") {
      if (auto ok = within(s.collector.daily_uploads_per_prefix, 0L, 10'000'000L); !ok) return ok.failure();
    } else if (a == "--min-free-mb") {
      std::uint64_t mb = 0;
      if (auto ok = within(mb, std::uint64_t{1}, std::uint64_t{1} << 30); !ok) return ok.failure();
      s.collector.min_free_bytes = mb * 1024 * 1024;
    } else if (a == "--disk-reserve-mb") {
      std::uint64_t mb = 0;
      if (auto ok = within(mb, std::uint64_t{0}, std::uint64_t{1024}); !ok) return ok.failure();
      s.disk_reserve_bytes = mb * 1024 * 1024;
    } else if (a == "--ndt7-starts-per-minute") {
      if (auto ok = within(s.ndt7_starts_per_minute, 0.0, 1e6); !ok) return ok.failure();
    } else if (a == "--ndt7-port") {
      if (!to_number(v, s.ndt7_port)) return bad();
    } else if (a == "--ndt7-seconds") {
      if (auto ok = within(s.ndt7_seconds, 0.1, 60.0); !ok) return ok.failure();
    } else if (a == "--threads") {
      if (auto ok = within(s.threads, 1u, 64u); !ok) return ok.failure();
    } else if (a == "--rate-limit") {
      // 0 turns limiting off; otherwise from one request in 1,000 s.
      if (auto ok = within(s.collector.rate_per_second, 0.0, 1e6); !ok) return ok.failure();
      if (s.collector.rate_per_second > 0 && s.collector.rate_per_second < 0.001) {
        return out_of_range("must be 0 (off) or from 0.001 to 1e+06");
      }
    } else if (a == "--rate-burst") {
      if (auto ok = within(s.collector.rate_burst, 1.0, 1e6); !ok) return ok.failure();
    } else if (a == "--queue-size") {
      if (auto ok = within(s.queue_size, 1, 10'000'000); !ok) return ok.failure();
    } else if (a == "--batch-max") {
      if (auto ok = within(s.batch_max, 1, 100'000); !ok) return ok.failure();
    } else if (a == "--vote-window-minutes") {
      long m = 0;
      if (auto ok = within(m, 1L, 24L * 60); !ok) return ok.failure();
      s.collector.vote_rules.upload_window_ms = m * 60 * 1000;
    } else if (a == "--vote-daily-bssids") {
      if (auto ok = within(s.collector.vote_rules.daily_bssids, 1L, 100'000L); !ok) return ok.failure();
    } else if (a == "--retention-days") {
      if (auto ok = within(s.retention_days, 0L, 100'000L); !ok) return ok.failure();
    } else if (a == "--request-timeout-ms" || a == "--tls-handshake-timeout-ms") {
      long ms = 0;
      if (auto ok = within(ms, 100L, 600'000L); !ok) return ok.failure();
      (a == "--request-timeout-ms" ? s.collector.request_timeout : s.collector.tls_handshake_timeout) =
          std::chrono::milliseconds(ms);
    } else if (a == "--max-connections") {
      if (auto ok = within(s.collector.max_connections, 1, 1'000'000); !ok) return ok.failure();
    } else if (a == "--max-connections-per-client") {
      if (auto ok = within(s.collector.max_connections_per_client, 1, 1'000'000); !ok) return ok.failure();
    } else if (a == "--dashboard-user-header" || a == "--dashboard-group-header") {
      const bool token = !v.empty() && v.size() <= 64 && std::all_of(v.begin(), v.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_';
      });
      if (!token) return out_of_range("a header name: letters, digits, - and _");
      (a == "--dashboard-user-header" ? s.collector.dashboard_user_header
                                      : s.collector.dashboard_group_header) = v;
    } else if (a == "--dashboard-groups") {
      std::stringstream list(v);
      for (std::string g; std::getline(list, g, ',');)
        if (!g.empty()) s.dashboard_groups.push_back(g);
      if (s.dashboard_groups.empty()) return out_of_range("at least one group");
    } else if (a == "--metrics-listen") {
      if (auto l = parse_listen_address(v); !l) return out_of_range(l.reason());
      s.metrics_listen = v;
    } else if (a == "--access-points-file") {
      if (v.empty()) return out_of_range("a file name");
      s.access_points_file = v;
    } else if (a == "--access-points-check-ms") {
      // Not in --help: lets a test see a change without waiting a minute.
      long ms = 0;
      if (auto ok = within(ms, 10L, 3'600'000L); !ok) return ok.failure();
      s.access_points_check = std::chrono::milliseconds(ms);
    } else if (a == "--ndt7-max-tests") {
      if (auto ok = within(s.ndt7_max_tests, 1, 1000); !ok) return ok.failure();
    } else return fail("unknown setting: " + a);
  }
  if (s.secret_file.empty()) return fail("--secret-file is required");
  // Loopback is the reverse proxy only when the service speaks plain HTTP
  // behind one; with its own TLS files, a local process could otherwise
  // forge X-Real-IP.
  if (!proxies_given && s.collector.cert_file.empty() && s.collector.key_file.empty())
    for (const char* d : {"127.0.0.1", "::1"}) proxies.push_back(parse_cidr(d).value());
  s.collector.trusted_proxies = proxies;
  if (!s.dashboard_groups.empty() && s.collector.dashboard_group_header.empty())
    return fail("--dashboard-groups needs --dashboard-group-header");
  if ((!s.collector.dashboard_group_header.empty() || !s.dashboard_groups.empty()) &&
      s.collector.dashboard_user_header.empty())
    return fail("--dashboard-group-header and --dashboard-groups need --dashboard-user-header");
  if (!s.collector.dashboard_user_header.empty() && s.dashboard_password_file.empty())
    return fail("--dashboard-user-header needs the dashboard: --dashboard-password-file");
  if (!s.access_points_file.empty() && s.dashboard_password_file.empty())
    return fail("--access-points-file needs the dashboard: --dashboard-password-file");
  if (!s.collector.dashboard_user_header.empty() && proxies.empty())
    return fail("--dashboard-user-header needs --trusted-proxy: the proxy that signs users in");
  s.campus_given = !campus.empty();
  if (s.campus_given) {
    s.collector.clients.campus = campus;
    s.collector.clients.identity = identity;
  }
  return ParsedSettings{std::move(s)};
}

}  // namespace lumora::service
