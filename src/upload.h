// The measurement upload to the collection service.
#pragma once
#include <optional>
#include <string>

#include "platform/console.h"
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
};

// The JSON body, members in wire order, numbers as number text.
std::string upload_body(const ExportData& data, const std::string& location_name);

// Sends the upload and prints exactly one verdict line (after an empty line).
void export_to_server(const Console& con, const HttpClient& http, const std::string& server_base,
                      const ExportData& data, const std::string& location_name);

}  // namespace lumora
