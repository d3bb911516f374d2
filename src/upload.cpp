// The measurement upload: builds the JSON body in wire order, sends it and
// prints exactly one verdict.
#include "upload.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "numtext.h"
#include "platform/text_util.h"

namespace lumora {
namespace {

using nlohmann::json;

// A JSON string literal in UTF-8; bytes that are not UTF-8 become U+FFFD
// rather than making the body invalid.
std::string string_text(const std::string& s) {
  return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Number text rounded to the member's decimals; a value that is not finite
// has no JSON form and is sent as null.
std::string number_member(double v, int decimals) {
  if (!std::isfinite(v)) return "null";
  return number_text(round_to(v, decimals));
}

const char* const CONNECTION_FAILED = "[!] Connection failed: Could not reach the server.";
const char* const SYNCED = "[✓] Data successfully synced to central database.";

std::string member_text(const RunMember& r, double v) { return number_member(v, r.decimals); }
std::string member_text(const RunMember&, const std::string& v) { return string_text(v); }
template <class T>
std::string member_text(const RunMember& r, const std::optional<T>& v) {
  return v ? member_text(r, *v) : "null";
}

}  // namespace

RunRecord upload_record(const ExportData& data, const std::string& location_name) {
  RunRecord r;
  r.location = location_name;
  r.download = data.raw[DOWNLOAD];
  r.upload = data.raw[UPLOAD];
  r.latency = data.raw[LATENCY];
  r.jitter = data.raw[JITTER];
  r.packet_loss = data.raw[PACKET_LOSS];
  r.score = data.score;
  r.ssid = data.ssid;
  r.bssid = data.bssid;
  r.score_adjusted = data.score_adjusted;
  r.device_os = data.device_os;
  r.device_wifi_standard = data.device_wifi_standard;
  r.download_latency_loaded = data.download_latency_loaded;
  r.upload_latency_loaded = data.upload_latency_loaded;
  if (data.upload_latency_loaded && data.upload_latency_source != RttSource::None)
    r.upload_latency_source =
        LATENCY_SOURCES[data.upload_latency_source == RttSource::Client ? SOURCE_CLIENT : SOURCE_SERVER];
  if (data.signal) r.signal = *data.signal;
  const auto number = [](const std::optional<int>& v) {
    return v ? std::optional<double>(*v) : std::nullopt;
  };
  r.signal_dbm = number(data.link.signal_dbm);
  r.noise_dbm = number(data.link.noise_dbm);
  r.frequency_mhz = number(data.link.frequency_mhz);
  r.channel = number(data.link.channel);
  r.channel_width_mhz = number(data.link.channel_width_mhz);
  r.rx_rate_mbps = data.link.rx_rate_mbps;
  r.tx_rate_mbps = data.link.tx_rate_mbps;
  r.mcs = number(data.link.mcs);
  r.spatial_streams = number(data.link.spatial_streams);
  r.tx_retries_percent = data.tx_retries_percent;
  r.bssid_end = data.bssid_end;
  r.gateway_latency = data.gateway_latency;
  r.gateway_latency_download_loaded = data.gateway_latency_download_loaded;
  r.gateway_latency_upload_loaded = data.gateway_latency_upload_loaded;
  return r;
}

std::string upload_body(const ExportData& data, const std::string& location_name) {
  std::string body;
  const RunRecord record = upload_record(data, location_name);
  for_each_member(record, [&](const RunMember& r, const auto& v) {
    body += (body.empty() ? "{\"" : ", \"") + std::string(r.name) + "\": " + member_text(r, v);
  });
  return body + "}";
}

std::string upload_verdict(const Result<HttpReply>& result) {
  if (!result) return CONNECTION_FAILED;
  const HttpReply& reply = *result;
  json doc = json::parse(reply.body, nullptr, false);
  if (doc.is_discarded()) return CONNECTION_FAILED;  // HTML, empty, truncated
  if (!doc.is_object()) doc = json::object();        // an array or a bare value: no members
  const auto status = doc.find(REPLY_STATUS);
  const bool has_status = status != doc.end() && status->is_string();
  if (reply.status == 200 && has_status && *status == STATUS_SUCCESS) return SYNCED;
  if (has_status && *status == STATUS_ERROR) {
    const auto message = doc.find(REPLY_MESSAGE);
    const std::string reason =
        message != doc.end() && message->is_string() ? message->get<std::string>() : "(no reason given)";
    // The reason is printed as one console line: a line break, a terminal
    // control sequence or a bidirectional override from the server is
    // shown as "?".
    return "[!] Rejected: " + display_text(reason);
  }
  return "[!] Server error: " + std::to_string(reply.status);
}

void export_to_server(const Console& con, const HttpClient& http, const std::string& server_base,
                      const ExportData& data, const std::string& location_name) {
  HttpRequest req;
  req.method = "POST";
  req.url = server_base + UPLOAD_PATH;
  req.headers = {{CONTENT_TYPE_HEADER, JSON_MEDIA_TYPE}};
  req.body = upload_body(data, location_name);
  req.time_limit_s = UPLOAD_TIME_LIMIT_S;
  const Result<HttpReply> reply = [&]() -> Result<HttpReply> {
    try {
      return http(req);
    } catch (...) {
      return fail("the request did not complete");  // the client threw
    }
  }();
  con.write("\n" + upload_verdict(reply) + "\n");
}

}  // namespace lumora
