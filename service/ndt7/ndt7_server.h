// ndt7 measurement server: /ndt/v7/download and /ndt/v7/upload over
// WebSocket, and a Locate-compatible /v2/nearest/ndt/ndt7 that hands out this
// server's own URLs.
#pragma once
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"
#include "rules/client_identity.h"

namespace lumora::service {

struct Metrics;

struct Ndt7Options {
  std::string address = "127.0.0.1";
  unsigned short port = 4443;  // 0 picks a free port
  std::string cert_file;       // TLS certificate chain (PEM); empty: plain ws:// (loopback only)
  std::string key_file;        // TLS private key (PEM)
  double test_seconds = 10;    // length of each test
  // Seconds between two Measurement messages.
  double measurement_interval_s = 0.25;
  // Name of this machine in the Locate reply.
  std::string machine = "lumora-ndt7";
  std::size_t max_tests = 4;  // tests at once; one per client address; more: 503
  // Tests one address may start per minute (a burst of as many, refilled
  // evenly); more: 429. 0: no limit. Clients that keep re-opening tests
  // cannot hold every slot.
  double starts_per_minute = 6;
  std::size_t max_connections = 0;  // at once; 0: default_connection_cap()
  std::size_t max_connections_per_client = 64;
  std::chrono::milliseconds tls_handshake_timeout{5000};
  std::chrono::milliseconds request_timeout{10000};  // the HTTP request before the upgrade
  // Reverse proxies in front (nginx ending TLS): their X-Real-IP names the
  // client the per-address caps count, their connections count against the
  // total only, and their X-Forwarded-Proto: https makes the Locate reply
  // hand out wss:// URLs. From any other peer both headers are ignored.
  std::vector<Cidr> trusted_proxies;
  // Tests only: runs on the I/O thread when a request has been read whole,
  // before it is answered, with its target; it may throw, as a fault in a
  // handler would.
  std::function<void(std::string_view target)> before_handle;
  Metrics* metrics = nullptr;  // counts every request when set; outlives the server
};

struct Ndt7Started {
  unsigned short port = 0;  // the bound port
  // Connections held open and tests running now (for the metrics).
  std::function<std::size_t()> connections, tests_running;
};

// Binds and starts accepting on `io`; the caller runs `io` (any number of
// threads) and stops it to shut the server down. A connection is dropped
// at the latest 5 s after its test should have ended.
lumora::Result<Ndt7Started> start_ndt7_server(boost::asio::io_context& io, const Ndt7Options& opt);

}  // namespace lumora::service
