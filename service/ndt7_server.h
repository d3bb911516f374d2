// ndt7 measurement server: /ndt/v7/download and /ndt/v7/upload over
// WebSocket, and a Locate-compatible /v2/nearest/ndt/ndt7 that hands out this
// server's own URLs.
#pragma once
#include <boost/asio/io_context.hpp>
#include <string>

namespace lumora::service {

struct Ndt7Options {
  std::string address = "127.0.0.1";
  unsigned short port = 4443;   // 0 picks a free port
  std::string cert_file;        // TLS certificate chain (PEM); empty: plain ws:// (loopback only)
  std::string key_file;         // TLS private key (PEM)
  double test_seconds = 10;     // length of each test
  // Seconds between two Measurement messages.
  double measurement_interval_s = 0.25;
  // Name of this machine in the Locate reply.
  std::string machine = "lumora-ndt7";
};

struct Ndt7Started {
  std::string error;            // empty on success
  unsigned short port = 0;      // the bound port
};

// Binds and starts accepting on `io`; the caller runs `io` (any number of
// threads) and stops it to shut the server down. A connection is dropped
// at the latest 5 s after its test should have ended.
Ndt7Started start_ndt7_server(boost::asio::io_context& io, const Ndt7Options& opt);

}  // namespace lumora::service
