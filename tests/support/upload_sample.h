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

// upload_sample with every member after the first twelve set too, so that a
// body holds no null: latency under load, the signal, the link's evidence,
// the access point after the test and the gateway's round trips.
inline ExportData full_upload_sample() {
  ExportData d = upload_sample();
  d.download_latency_loaded = 48.25;
  d.upload_latency_loaded = 310.5;
  d.upload_latency_source = RttSource::Server;
  d.signal = 66;
  d.link = {.signal_dbm = -57,
            .noise_dbm = -93,
            .frequency_mhz = 5180,
            .channel = 36,
            .channel_width_mhz = 80,
            .rx_rate_mbps = 585.1,
            .tx_rate_mbps = 866.7,
            .mcs = 7,
            .spatial_streams = 2};
  d.tx_retries_percent = 3.4;
  d.bssid_end = "8c:3b:ad:12:34:57";
  d.gateway_latency = 2.5;
  d.gateway_latency_download_loaded = 40.1;
  d.gateway_latency_upload_loaded = 12.3;
  return d;
}

}  // namespace lumora::testing
