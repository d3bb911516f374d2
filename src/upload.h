// The measurement upload to the collection service.
#pragma once
#include <optional>
#include <string>

#include "platform/console.h"
#include "ndt7/loaded_latency.h"
#include "platform/http_client.h"
#include "contract.h"
#include "link_evidence.h"
#include "run_members.h"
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
  // The link's evidence, the share of retried frames over the bandwidth
  // test, the access point after it, and the gateway's round trip (ms) idle
  // and during each transfer; each absent when not measured.
  LinkEvidence link;
  std::optional<double> tx_retries_percent;
  std::optional<std::string> bssid_end;
  std::optional<double> gateway_latency, gateway_latency_download_loaded, gateway_latency_upload_loaded;
};

inline constexpr double UPLOAD_TIME_LIMIT_S = 10;

// The run's upload record: each member of run_members.h from the run's
// results (upload_latency_source only beside an upload figure; signal as a
// whole percent).
RunRecord upload_record(const ExportData& data, const std::string& location_name);

// The JSON body: every member of upload_record in wire order, numbers as
// number text rounded to the member's decimals, text as JSON strings;
// absent values and numbers that are not finite are null.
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
