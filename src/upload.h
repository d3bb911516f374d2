// The measurement upload to the collection service.
#pragma once
#include <optional>
#include <string>

#include "platform/console.h"
#include "ndt7/loaded_latency.h"
#include "platform/http_client.h"
#include "score.h"

namespace lumora {

struct ExportData {
  MetricValues raw{};  // metric order
  double score = 0;
  std::string ssid = "Unknown";
  std::optional<std::string> bssid;
  std::optional<double> score_adjusted;
  std::optional<std::string> device_os;
  std::optional<std::string> device_wifi_standard;
  // Latency under load (ms), absent when not measured, and whose view the
  // upload's figure is.
  std::optional<double> download_latency_loaded;
  std::optional<double> upload_latency_loaded;
  RttSource upload_latency_source = RttSource::None;
  std::optional<int> signal;  // the header's signal strength in percent
};

inline constexpr char UPLOAD_PATH[] = "/log-wifi";
inline constexpr double UPLOAD_TIME_LIMIT_S = 10;

// The JSON body: location, the five metrics in metric order, score, ssid,
// bssid, score_adjusted, device_os, device_wifi_standard, then
// download_latency_loaded, upload_latency_loaded, upload_latency_source
// ("client" or "server"; null unless the upload's figure is there) and
// signal. Numbers are number text rounded to their decimals (two for the
// first four metrics and the two loaded latencies, one for packet_loss,
// score and score_adjusted, none for signal); absent values are null.
std::string upload_body(const ExportData& data, const std::string& location_name);

// The one verdict line for a reply (without the empty line before it):
// no reply or a body that is not JSON -> connection failed; 200 with status
// "success" -> synced; status "error" (any HTTP status) -> rejected with the
// message, or "(no reason given)" when it is missing or not text; anything
// else -> server error with the HTTP status. A JSON body that is not an
// object counts as an object without members.
std::string upload_verdict(const Result<HttpReply>& reply);

// POSTs the body to server_base + UPLOAD_PATH as application/json with a
// 10 s limit, then prints an empty line and exactly one verdict line.
void export_to_server(const Console& con, const HttpClient& http, const std::string& server_base,
                      const ExportData& data, const std::string& location_name);

}  // namespace lumora
