// The collector's settings: its address and TLS files, who counts as a
// client and a trusted proxy, and the limits of a request. Plain data, so
// the settings parser (rules/settings.h) fills it without the collector.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "rules/client_identity.h"
#include "rules/disk_floor.h"

namespace lumora::service {

struct Dashboard;
struct Metrics;

struct CollectorOptions {
  std::string address = "127.0.0.1";
  unsigned short port = 8443;         // 0 picks a free port
  std::string cert_file, key_file;    // both empty: plain HTTP, loopback only
  std::vector<Cidr> trusted_proxies;  // peers whose X-Real-IP is believed
  std::string secret;                 // HMAC key of the voter keys
  // How client addresses group into clients; only clients inside the campus
  // networks vote (their runs are stored either way).
  ClientGrouping clients{default_campus_networks(), 56};
  std::vector<Cidr> dashboard_nets;  // who may reach /dashboard; empty: everyone
  long daily_uploads = 100;          // runs one client may store per UTC day; 0: no budget
  long daily_uploads_per_prefix = 5000;  // runs one IPv6 /64 or IPv4 /24 may store a day; 0: none
  DiskReader disk_space;             // the database's volume; null: no free-space floor
  std::uint64_t min_free_bytes = 0;  // the floor; 0: 2 GiB or 5 % of the volume
  double rate_per_second = 20;       // per client; <= 0 turns limiting off
  double rate_burst = 60;
  std::chrono::milliseconds request_timeout{10000};  // each request, idle wait
  std::chrono::milliseconds tls_handshake_timeout{5000};
  std::size_t max_connections = 0;              // at once; 0: default_connection_cap()
  std::size_t max_connections_per_client = 64;  // per peer address (trusted proxies exempt)
  bool log_requests = true;                     // one line per request on stderr
  VoteRules vote_rules;                         // what a client's vote needs to count
  Dashboard* dashboard = nullptr;               // serves /dashboard when set; outlives the collector
  Metrics* metrics = nullptr;                   // counts every request when set; outlives the collector
  // Sign-in through the reverse proxy: the headers naming the user the proxy
  // signed in and their groups. Believed only from trusted_proxies; empty:
  // no proxy sign-in.
  std::string dashboard_user_header, dashboard_group_header;
  // The floor's guard when the write queue shares it (WriteFloor); null:
  // one made from disk_space and min_free_bytes.
  DiskGuardPtr disk_guard;
  // Tests only: runs on the I/O thread when a request has been read whole,
  // before it is answered, with its target; it may throw, as a fault in a
  // handler would.
  std::function<void(std::string_view target)> before_handle;
};

}  // namespace lumora::service
