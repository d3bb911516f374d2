// The transport-free half of the ndt7 client.
#include "ndt7/ndt7_protocol.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <nlohmann/json.hpp>

namespace lumora::ndt7 {
namespace {

// Callers pass AppInfo or TCPInfo without checking its type, so a value that is not an object
// gives the same absent result as a missing member.
std::optional<std::int64_t> int_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    const double v = it->get<double>();
    // The range test comes before the cast because converting a double that does not fit in 64
    // bits is undefined. 9.0e18 lies just below the largest value, about 9.22e18, and NaN fails
    // both comparisons. A fraction is cut off: 12.7 gives 12.
    if (v >= -9.0e18 && v <= 9.0e18) return static_cast<std::int64_t>(v);
  }
  return std::nullopt;
}

// A missing member and one of another type both give "", so callers need only test for empty.
std::string string_member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return (it != obj.end() && it->is_string()) ? it->get<std::string>() : "";
}

}  // namespace

Status check_url_allowed(const Url& url, bool loopback_only) {
  if (loopback_only) {
    if (!is_loopback_host(url.host))
      return fail("this build talks to loopback servers only, not " + url.host);
    return Done{};
  }
  if (url.scheme != "wss" && url.scheme != "https")
    return fail("refusing an unencrypted " + url.scheme + ":// address");
  return Done{};
}

std::string locate_request_url(const std::string& locate_url, const std::string& client_name,
                               const std::string& client_version) {
  // A Locate URL that already has a query is extended with '&'. The name and version are added as
  // they stand, so they must already be fit for a query.
  const char joiner = locate_url.find('?') == std::string::npos ? '?' : '&';
  return locate_url + joiner + "client_name=" + client_name + "&client_version=" + client_version;
}

std::string refusal_reason(long status, std::string_view retry_after) {
  const std::string code = "HTTP " + std::to_string(status);
  if (status != 503 && status != 429) return "the server refused the test (" + code + ")";
  std::string when;
  long seconds = 0;
  const auto [end, ec] =
      std::from_chars(retry_after.data(), retry_after.data() + retry_after.size(), seconds);
  // The whole header must be a number, so a Retry-After given as a date adds no hint. "120" adds
  // "; it asks to retry after 120 s", while zero, negative values and a day or more are left out.
  if (ec == std::errc{} && end == retry_after.data() + retry_after.size() && seconds > 0 && seconds < 86400)
    when = "; it asks to retry after " + std::to_string(seconds) + " s";
  return "the server is busy with other tests (" + code + when + ")";
}

Result<std::vector<Target>> parse_locate_reply(long status, std::string_view body, bool loopback_only) {
  if (status == 204) {
    return fail("M-Lab has no test server with free capacity right now (Locate replied 204)");
  }
  if (status == 429) {
    return fail("too many tests from this address: M-Lab's Locate service refused (429); try again later");
  }
  if (status == 503) {
    return fail("the server-locating service is busy (503); try again later");
  }
  if (status != 200) {
    return fail("the server-locating service replied with HTTP status " + std::to_string(status));
  }
  // With exceptions off, malformed text yields a discarded value, which the next test turns into a
  // failure.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    return fail("the server-locating service sent a reply that is not JSON");
  }
  const auto results = doc.find("results");
  if (results == doc.end() || !results->is_array()) {
    return fail("the server-locating service sent no server list");
  }
  std::vector<Target> targets;
  // An unusable entry is skipped instead of failing the reply, and the others keep the order in
  // which the service listed them.
  for (const auto& r : *results) {
    if (!r.is_object()) continue;
    const auto urls = r.find("urls");
    if (urls == r.end() || !urls->is_object()) continue;
    Target t;
    t.machine = string_member(r, "machine");
    t.download_url = string_member(*urls, "wss:///ndt/v7/download");
    t.upload_url = string_member(*urls, "wss:///ndt/v7/upload");
    if ((t.download_url.empty() || t.upload_url.empty()) && loopback_only) {
      t.download_url = string_member(*urls, "ws:///ndt/v7/download");
      t.upload_url = string_member(*urls, "ws:///ndt/v7/upload");
    }
    if (t.download_url.empty() || t.upload_url.empty()) continue;
    targets.push_back(std::move(t));
  }
  // A successful result therefore holds at least one target, each with both addresses set.
  if (targets.empty()) return fail("the server-locating service offered no usable ndt7 server");
  return targets;
}

std::optional<Measurement> parse_measurement(std::string_view json_text) {
  const nlohmann::json doc = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  Measurement m;
  m.origin = string_member(doc, "Origin");
  m.test = string_member(doc, "Test");
  if (const auto app = doc.find("AppInfo"); app != doc.end()) {
    m.app_elapsed_us = int_member(*app, "ElapsedTime");
    m.app_num_bytes = int_member(*app, "NumBytes");
  }
  if (const auto tcp = doc.find("TCPInfo"); tcp != doc.end()) {
    m.min_rtt_us = int_member(*tcp, "MinRTT");
    m.rtt_us = int_member(*tcp, "RTT");
    m.bytes_acked = int_member(*tcp, "BytesAcked");
    m.bytes_received = int_member(*tcp, "BytesReceived");
    m.tcp_elapsed_us = int_member(*tcp, "ElapsedTime");
  }
  return m;
}

std::optional<RttSample> rtt_sample(const Measurement& m) {
  const std::optional<std::int64_t> elapsed = m.tcp_elapsed_us ? m.tcp_elapsed_us : m.app_elapsed_us;
  // Only the round trip has to be positive; an elapsed time of 0 is kept.
  if (!m.rtt_us || *m.rtt_us <= 0 || !elapsed) return std::nullopt;
  return RttSample{*elapsed, *m.rtt_us};
}

double bits_per_second(std::int64_t bytes, std::int64_t elapsed_us) {
  if (bytes <= 0 || elapsed_us <= 0) return 0;
  // Working in double keeps the multiplication by 8 from overflowing. 1,250,000 bytes in 1,000,000
  // microseconds are 10,000,000 bits in 1 s, so 10 Mbit/s.
  return 8.0 * static_cast<double>(bytes) / (static_cast<double>(elapsed_us) / 1e6);
}

}  // namespace lumora::ndt7
