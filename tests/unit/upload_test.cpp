// The upload: its body on the wire, and a client that throws.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "upload.h"
#include "upload_sample.h"

namespace lumora {
namespace {

using testing::upload_sample;

// The members after the signal when the run knew none of them.
const std::string NO_EVIDENCE =
    ", \"signal_dbm\": null, \"noise_dbm\": null, \"frequency_mhz\": null, \"channel\": null, "
    "\"channel_width_mhz\": null, \"rx_rate_mbps\": null, \"tx_rate_mbps\": null, \"mcs\": null, "
    "\"spatial_streams\": null, \"tx_retries_percent\": null, \"bssid_end\": null, "
    "\"gateway_latency\": null, \"gateway_latency_download_loaded\": null, "
    "\"gateway_latency_upload_loaded\": null}";

TEST(UploadBody, MembersInWireOrderWithNumberText) {
  EXPECT_EQ(
      upload_body(upload_sample(), "Émile Laurent Hall"),
      "{\"location\": \"Émile Laurent Hall\", \"download\": 45.67, \"upload\": 10.5, \"latency\": 20.0, "
      "\"jitter\": 0.0, \"packet_loss\": 0.0, \"score\": 54.2, \"ssid\": \"Café-Net\", "
      "\"bssid\": \"8c:3b:ad:12:34:56\", \"score_adjusted\": 61.3, \"device_os\": \"Linux\", "
      "\"device_wifi_standard\": \"802.11ax\", \"download_latency_loaded\": null, "
      "\"upload_latency_loaded\": null, \"upload_latency_source\": null, \"signal\": null" +
          NO_EVIDENCE);
}

// The members after the first twelve: the latency under load of each
// direction (two decimals), whose view the upload's is, and the signal.
TEST(UploadBody, LoadedLatencyAndSignalMembers) {
  struct Case {
    const char* what;
    std::optional<double> down, up;
    RttSource source;
    std::optional<int> signal;
    const char* tail;
  };
  const Case cases[] = {
      {"both directions, the client's own socket", 63.2149, 148.905, RttSource::Client, 72,
       "\"download_latency_loaded\": 63.21, \"upload_latency_loaded\": 148.91, "
       "\"upload_latency_source\": \"client\", \"signal\": 72.0}"},
      {"the server's view of the upload", 20.0, 35.125, RttSource::Server, 100,
       "\"download_latency_loaded\": 20.0, \"upload_latency_loaded\": 35.12, "
       "\"upload_latency_source\": \"server\", \"signal\": 100.0}"},
      {"download only: no source for an upload not measured", 0.4, std::nullopt, RttSource::Client, 0,
       "\"download_latency_loaded\": 0.4, \"upload_latency_loaded\": null, "
       "\"upload_latency_source\": null, \"signal\": 0.0}"},
      {"upload only, signal unknown", std::nullopt, 12.345, RttSource::Server, std::nullopt,
       "\"download_latency_loaded\": null, \"upload_latency_loaded\": 12.35, "
       "\"upload_latency_source\": \"server\", \"signal\": null}"},
      {"an upload figure without a known source", std::nullopt, 12.0, RttSource::None, std::nullopt,
       "\"download_latency_loaded\": null, \"upload_latency_loaded\": 12.0, "
       "\"upload_latency_source\": null, \"signal\": null}"},
      {"a figure that is not finite is null", std::numeric_limits<double>::infinity(), std::nullopt,
       RttSource::None, 55,
       "\"download_latency_loaded\": null, \"upload_latency_loaded\": null, "
       "\"upload_latency_source\": null, \"signal\": 55.0}"},
  };
  const std::string head = upload_body(upload_sample(), "Main Library");
  const std::string twelve = head.substr(0, head.find(", \"download_latency_loaded\""));
  for (const Case& c : cases) {
    ExportData d = upload_sample();
    d.download_latency_loaded = c.down;
    d.upload_latency_loaded = c.up;
    d.upload_latency_source = c.source;
    d.signal = c.signal;
    const std::string body = upload_body(d, "Main Library");
    // The first twelve members come first and are as they were.
    const std::string tail = c.tail;
    EXPECT_EQ(body, twelve + ", " + tail.substr(0, tail.size() - 1) + NO_EVIDENCE) << c.what;
  }
}

TEST(UploadBody, AbsentValuesRoundingAndEscapes) {
  ExportData d;  // an adapter of unknown standard: no relative score
  d.raw = {100.0, 2.675, 0.125, std::numeric_limits<double>::quiet_NaN(), 12.25};
  d.score = 7.0;
  d.ssid = "Lab \"B\"\\2\n";
  d.device_os = "Windows";
  d.device_wifi_standard = "unknown";
  EXPECT_EQ(upload_body(d, "Main Library"),
            "{\"location\": \"Main Library\", \"download\": 100.0, \"upload\": 2.67, \"latency\": 0.12, "
            "\"jitter\": null, \"packet_loss\": 12.2, \"score\": 7.0, \"ssid\": \"Lab \\\"B\\\"\\\\2\\n\", "
            "\"bssid\": null, \"score_adjusted\": null, \"device_os\": \"Windows\", "
            "\"device_wifi_standard\": \"unknown\", \"download_latency_loaded\": null, "
            "\"upload_latency_loaded\": null, \"upload_latency_source\": null, \"signal\": null" +
                NO_EVIDENCE);
  d.device_os.reset();
  d.device_wifi_standard.reset();
  const std::string body = upload_body(d, "Main Library");
  EXPECT_NE(body.find("\"device_os\": null, \"device_wifi_standard\": null, "), std::string::npos) << body;
}

// The link's evidence and the gateway's figures after the signal, in table
// order: whole numbers as numbers, rates and times to one decimal, each
// null where the run did not know it.
TEST(UploadBody, EvidenceMembersInOrderNullWhenUnknown) {
  const std::string head = upload_body(upload_sample(), "Main Library");
  const std::string before = head.substr(0, head.size() - NO_EVIDENCE.size());
  ExportData d = upload_sample();
  d.link.signal_dbm = -57;
  d.link.frequency_mhz = 5180;
  d.link.channel_width_mhz = 80;
  d.link.rx_rate_mbps = 585.14;
  d.link.mcs = 7;
  d.tx_retries_percent = 3.45;
  d.bssid_end = "8c:3b:ad:12:34:57";
  d.gateway_latency = 2.04;
  d.gateway_latency_upload_loaded = 120.36;
  EXPECT_EQ(
      upload_body(d, "Main Library"),
      before +
          ", \"signal_dbm\": -57.0, \"noise_dbm\": null, \"frequency_mhz\": 5180.0, \"channel\": null, "
          "\"channel_width_mhz\": 80.0, \"rx_rate_mbps\": 585.1, \"tx_rate_mbps\": null, \"mcs\": 7.0, "
          "\"spatial_streams\": null, \"tx_retries_percent\": 3.5, \"bssid_end\": \"8c:3b:ad:12:34:57\", "
          "\"gateway_latency\": 2.0, \"gateway_latency_download_loaded\": null, "
          "\"gateway_latency_upload_loaded\": 120.4}");
}

TEST(Upload, ClientThatThrowsIsAConnectionFailure) {
  std::string out;
  Console con;
  con.write = [&out](std::string_view t) { out += t; };
  const HttpClient throwing = [](const HttpRequest&) -> Result<HttpReply> {
    throw std::runtime_error("boom");
  };
  export_to_server(con, throwing, "https://127.0.0.1:1", upload_sample(), "Main Library");
  EXPECT_EQ(out, "\n[!] Connection failed: Could not reach the server.\n");
}

}  // namespace
}  // namespace lumora
