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

constexpr int METRIC_DECIMALS[METRIC_COUNT] = {2, 2, 2, 2, 1};

const char* const CONNECTION_FAILED = "[!] Connection failed: Could not reach the server.";
const char* const SYNCED = "[✓] Data successfully synced to central database.";

}  // namespace

std::string upload_body(const ExportData& data, const std::string& location_name) {
  std::string body = "{\"location\": " + string_text(location_name);
  for (std::size_t m = 0; m < METRIC_COUNT; ++m) {
    body += ", \"" + std::string(METRIC_KEYS[m]) + "\": " + number_member(data.raw[m], METRIC_DECIMALS[m]);
  }
  body += ", \"score\": " + number_member(data.score, 1);
  body += ", \"ssid\": " + string_text(data.ssid);
  body += ", \"bssid\": " + (data.bssid ? string_text(*data.bssid) : "null");
  body += ", \"score_adjusted\": " + (data.score_adjusted ? number_member(*data.score_adjusted, 1) : "null");
  body += ", \"device_os\": " + (data.device_os ? string_text(*data.device_os) : "null");
  body += ", \"device_wifi_standard\": " +
          (data.device_wifi_standard ? string_text(*data.device_wifi_standard) : "null");
  const auto latency = [](const std::optional<double>& ms) { return ms ? number_member(*ms, 2) : "null"; };
  body += ", \"download_latency_loaded\": " + latency(data.download_latency_loaded);
  body += ", \"upload_latency_loaded\": " + latency(data.upload_latency_loaded);
  const char* source = !data.upload_latency_loaded                       ? "null"
                       : data.upload_latency_source == RttSource::Client ? "\"client\""
                       : data.upload_latency_source == RttSource::Server ? "\"server\""
                                                                         : "null";
  body += ", \"upload_latency_source\": " + std::string(source);
  body += ", \"signal\": " + (data.signal ? number_member(*data.signal, 0) : "null");
  body += "}";
  return body;
}

std::string upload_verdict(const Result<HttpReply>& result) {
  if (!result) return CONNECTION_FAILED;
  const HttpReply& reply = *result;
  json doc = json::parse(reply.body, nullptr, false);
  if (doc.is_discarded()) return CONNECTION_FAILED;  // HTML, empty, truncated
  if (!doc.is_object()) doc = json::object();        // an array or a bare value: no members
  const auto status = doc.find("status");
  const bool has_status = status != doc.end() && status->is_string();
  if (reply.status == 200 && has_status && *status == "success") return SYNCED;
  if (has_status && *status == "error") {
    const auto message = doc.find("message");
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
  req.headers = {{"Content-Type", "application/json"}};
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
