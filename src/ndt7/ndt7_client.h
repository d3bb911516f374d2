// The ndt7 bandwidth-test client: server selection through a Locate
// service, then a download and an upload over WebSocket. The five
// operations are shared; the WebSocket transport is per platform
// (ndt7_client_beast.cpp on Linux and macOS, ndt7_client_winhttp.cpp on
// Windows).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/http_client.h"
#include "ndt7/ndt7_protocol.h"
#include "ndt7/speedtest.h"

namespace lumora {

struct Ndt7ClientOptions {
  std::string locate_url;          // .../v2/nearest/ndt/ndt7
  std::string ca_file;             // CA bundle; empty: the file named by SSL_CERT_FILE
  bool loopback_only = false;      // local builds: loopback servers only, ws:// allowed there
  HttpClient http = http_request;  // the Locate request
  std::string notice;              // the "[i]" line shown before the first test
  std::string client_name = "lumora";
  std::string client_version;       // empty: the program's version
  double download_max_s = 13;       // longest download, from the handshake on
  double upload_s = 10;             // how long the upload sends
  double connect_timeout_s = 10;    // name lookup and TCP connect
  double handshake_timeout_s = 10;  // TLS and WebSocket handshakes, each
  double read_timeout_s = 7;        // longest silence from the server during a test
  // How often the upload reads its own socket's round-trip estimate: as
  // often as an ndt7 peer sends its Measurement messages.
  double rtt_sample_interval_s = 0.25;
};

// A client whose operations keep their state between calls (the server list,
// the selected server, the latency seen during the download).
SpeedTestClient make_ndt7_client(Ndt7ClientOptions opt);

// ---- transport, one file per platform ------------------------------------

// What one WebSocket test moved.
struct Ndt7Transfer {
  std::uint64_t bytes = 0;                       // application bytes received (download) or written (upload)
  double seconds = 0;                            // from the handshake to the last byte moved
  double connect_ms = 0;                         // TCP connect time
  std::optional<std::int64_t> min_rtt_us;        // smallest server TCPInfo.MinRTT
  std::optional<ndt7::Measurement> last_server;  // the server's last Measurement
  // The round trips during the test: the server's TCPInfo.RTT from each of
  // its Measurements, and, in an upload whose transport holds the socket,
  // the client's own socket's estimate every rtt_sample_interval_s.
  std::vector<RttSample> server_rtt;
  std::vector<RttSample> client_rtt;
};

// Whose round trips tell a transfer's latency under load: in the download
// the server is the sender, so its TCPInfo; in the upload the client is,
// so its own socket's when it could be read, else the server's view.
RttSeries load_round_trips(const Ndt7Transfer& t, bool download);

// A test on a WebSocket that was set up: what it moved, or why it failed.
using Ndt7Test = Result<Ndt7Transfer>;

// Checks that TLS can be set up with the options' CA bundle.
Status ndt7_prepare_tls(const Ndt7ClientOptions& opt);
// Runs a download test against `url` (ws:// or wss://, used as given). The
// outer failure says no WebSocket was set up (the server refused or could
// not be reached), so another server may be tried; otherwise the test's own
// result.
Result<Ndt7Test> ndt7_download(const Ndt7ClientOptions& opt, const std::string& url);
// Runs an upload test against `url`, with the same two levels of failure.
Result<Ndt7Test> ndt7_upload(const Ndt7ClientOptions& opt, const std::string& url);

}  // namespace lumora
