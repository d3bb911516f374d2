// One run's results as the upload tests send them: every member set, a
// non-ASCII SSID.
#pragma once

#include "upload.h"

namespace lumora::testing {

inline ExportData upload_sample() {
  ExportData d;
  d.raw = {45.67, 10.5, 20.0, 0.0, 0.0};
  d.score = 54.2;
  d.ssid = "Café-Net";
  d.bssid = "8c:3b:ad:12:34:56";
  d.score_adjusted = 61.3;
  d.device_os = "Linux";
  d.device_wifi_standard = "802.11ax";
  return d;
}

}  // namespace lumora::testing
