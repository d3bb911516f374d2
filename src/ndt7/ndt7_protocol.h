// The ndt7 bandwidth-test protocol without any transport: which URLs it may
// use, the Locate reply and Measurement messages (the constants and the message-scaling
// rule are in ndt7_rules.h). Pure functions,
// shared by every transport of the client.
// Protocol: ndt7-protocol.md (m-lab/ndt-server, v0.11).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ndt7/loaded_latency.h"
#include "ndt7_rules.h"
#include "platform/url.h"
#include "result.h"

namespace lumora::ndt7 {

// URLs are read by platform/url.h, which the HTTPS clients share.
using lumora::is_ip_literal;
using lumora::is_loopback_host;
using lumora::parse_url;
using lumora::Url;

// Whether the client may talk to `url`: with loopback_only, only loopback
// hosts (plain or secure); otherwise only wss:// and https://.
// Done when allowed, else the reason.
Status check_url_allowed(const Url& url, bool loopback_only);

// One server from the Locate reply, nearest first.
struct Target {
  std::string machine;
  std::string download_url;  // used exactly as returned (it carries the access token)
  std::string upload_url;
};

// The query the client adds to the Locate URL.
std::string locate_request_url(const std::string& locate_url, const std::string& client_name,
                               const std::string& client_version);

// Reads a Locate reply (/v2/nearest/ndt/ndt7): the servers, at least one, or
// why none can be used. Takes the wss:// URLs; with loopback_only also the
// ws:// ones when a result has no wss:// pair.
Result<std::vector<Target>> parse_locate_reply(long status, std::string_view body, bool loopback_only);

// Why a test server declined the WebSocket upgrade with `status`; 503 and
// 429 mean it is busy, with `retry_after` (the header, may be empty) told.
std::string refusal_reason(long status, std::string_view retry_after);

// The figures of one Measurement message that the client uses.
struct Measurement {
  std::string origin;  // "server" or "client", may be empty
  std::string test;    // "download" or "upload", may be empty
  std::optional<std::int64_t> app_elapsed_us;
  std::optional<std::int64_t> app_num_bytes;
  std::optional<std::int64_t> min_rtt_us;
  std::optional<std::int64_t> rtt_us;
  std::optional<std::int64_t> bytes_acked;
  std::optional<std::int64_t> bytes_received;
  std::optional<std::int64_t> tcp_elapsed_us;
};

// Absent when the text is not a JSON object; unknown members are ignored,
// members of the wrong type are left absent.
std::optional<Measurement> parse_measurement(std::string_view json_text);

// The round trip a Measurement reports (TCPInfo.RTT, the sender's smoothed
// estimate) at its elapsed time (TCPInfo.ElapsedTime, or
// AppInfo.ElapsedTime when TCPInfo has none); absent when either is
// missing or the round trip is not positive.
std::optional<RttSample> rtt_sample(const Measurement& m);

// Bits per second from a byte count and microseconds; 0 when either is not positive.
double bits_per_second(std::int64_t bytes, std::int64_t elapsed_us);

}  // namespace lumora::ndt7
