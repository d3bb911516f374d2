#include "options.h"

#include <charconv>
#include <cmath>

namespace lumora::service {

const char* const HELP_TEXT =
    R"(Usage: lumora-server [settings]

The Lumora collection service: stores Wi-Fi measurements (POST /log-wifi) and
keeps the crowd-sourced access-point registry (GET /resolve-bssid/<bssid>,
POST /vote-bssid), and runs the ndt7 measurement server beside it.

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
  --trusted-proxy CIDR     peer whose X-Real-IP header names the client;
                           repeatable (default 127.0.0.1 and ::1)
  --dashboard-password-file FILE
                           serve the campus dashboard under /dashboard, with
                           the login password whose hash FILE holds (one
                           line from --hash-password); without it, no
                           dashboard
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
  --request-timeout-ms N   time limit of a handshake, a request or an idle
                           keep-alive wait (default 10000; at most a day)
  --quiet                  no per-request log lines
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
}  // namespace

std::variant<ServerSettings, ShowHelp, SettingsError> parse_settings(const std::vector<std::string>& args) {
  ServerSettings s;
  std::vector<Cidr> proxies;
  bool proxies_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) -> bool {
      if (i + 1 >= args.size()) return false;
      out = args[++i];
      return true;
    };
    std::string v;
    auto missing = [&] { return SettingsError{a + " needs a value"}; };
    auto bad = [&] { return SettingsError{"bad value for " + a + ": " + v}; };
    if (a == "--help" || a == "-h") return ShowHelp{};
    if (a == "--no-ndt7") { s.ndt7 = false; continue; }
    if (a == "--quiet") { s.collector.log_requests = false; continue; }
    if (!value(v)) {
      if (a.rfind("--", 0) == 0 && a != "--") return missing();
      return SettingsError{"unknown argument: " + a};
    }
    if (a == "--listen") s.collector.address = v;
    else if (a == "--port") { if (!to_number(v, s.collector.port)) return bad(); }
    else if (a == "--tls-cert") s.collector.cert_file = v;
    else if (a == "--tls-key") s.collector.key_file = v;
    else if (a == "--database") s.database = v;
    else if (a == "--secret-file") s.secret_file = v;
    else if (a == "--dashboard-password-file") s.dashboard_password_file = v;
    else if (a == "--trusted-proxy") {
      auto c = parse_cidr(v);
      if (auto* e = std::get_if<std::string>(&c)) return SettingsError{"--trusted-proxy: " + *e};
      proxies.push_back(std::get<Cidr>(c));
      proxies_given = true;
    } else if (a == "--ndt7-port") { if (!to_number(v, s.ndt7_port)) return bad(); }
    else if (a == "--ndt7-seconds") { if (!to_number(v, s.ndt7_seconds) || !(s.ndt7_seconds > 0)) return bad(); }
    else if (a == "--threads") { if (!to_number(v, s.threads) || s.threads == 0 || s.threads > 64) return bad(); }
    else if (a == "--rate-limit") { if (!to_number(v, s.collector.rate_per_second) || !std::isfinite(s.collector.rate_per_second)) return bad(); }
    else if (a == "--rate-burst") { if (!to_number(v, s.collector.rate_burst) || !std::isfinite(s.collector.rate_burst)) return bad(); }
    else if (a == "--queue-size") { if (!to_number(v, s.queue_size) || s.queue_size == 0) return bad(); }
    else if (a == "--batch-max") { if (!to_number(v, s.batch_max) || s.batch_max == 0) return bad(); }
    else if (a == "--request-timeout-ms") {
      long ms = 0;
      // At most a day: the time limit is added to the clock, which a huge
      // value would overflow.
      if (!to_number(v, ms) || ms <= 0 || ms > 86'400'000) return bad();
      s.collector.request_timeout = std::chrono::milliseconds(ms);
    } else return SettingsError{"unknown setting: " + a};
  }
  if (s.secret_file.empty()) return SettingsError{"--secret-file is required"};
  if (!proxies_given)
    for (const char* d : {"127.0.0.1", "::1"}) proxies.push_back(std::get<Cidr>(parse_cidr(d)));
  s.collector.trusted_proxies = proxies;
  return s;
}

}  // namespace lumora::service
