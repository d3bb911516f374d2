// The upload: its body on the wire and the one verdict line for each kind of
// reply, against a real TLS server on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scripted_https_server.h"
#include "upload.h"

namespace lumora {
namespace {

using testing::Reply;
using testing::ScriptedHttpsServer;

ExportData sample() {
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

TEST(UploadBody, MembersInWireOrderWithNumberText) {
  EXPECT_EQ(
      upload_body(sample(), "Émile Laurent Hall"),
      "{\"location\": \"Émile Laurent Hall\", \"download\": 45.67, \"upload\": 10.5, \"latency\": 20.0, "
      "\"jitter\": 0.0, \"packet_loss\": 0.0, \"score\": 54.2, \"ssid\": \"Café-Net\", "
      "\"bssid\": \"8c:3b:ad:12:34:56\", \"score_adjusted\": 61.3, \"device_os\": \"Linux\", "
      "\"device_wifi_standard\": \"802.11ax\", \"download_latency_loaded\": null, "
      "\"upload_latency_loaded\": null, \"upload_latency_source\": null, \"signal\": null}");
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
  const std::string head = upload_body(sample(), "Main Library");
  const std::string twelve = head.substr(0, head.find(", \"download_latency_loaded\""));
  for (const Case& c : cases) {
    ExportData d = sample();
    d.download_latency_loaded = c.down;
    d.upload_latency_loaded = c.up;
    d.upload_latency_source = c.source;
    d.signal = c.signal;
    const std::string body = upload_body(d, "Main Library");
    // The first twelve members come first and are as they were.
    EXPECT_EQ(body, twelve + ", " + c.tail) << c.what;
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
            "\"upload_latency_loaded\": null, \"upload_latency_source\": null, \"signal\": null}");
  d.device_os.reset();
  d.device_wifi_standard.reset();
  const std::string body = upload_body(d, "Main Library");
  EXPECT_NE(body.find("\"device_os\": null, \"device_wifi_standard\": null, "), std::string::npos) << body;
}

class UploadOverTls : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_shipped_ca_bundle(); }

  // Runs export_to_server once and returns what it printed.
  std::string upload(const std::string& base, const HttpClient& http = http_request) {
    std::string out;
    Console con;
    con.write = [&out](std::string_view t) { out += t; };
    con.read_line = [] { return std::optional<std::string>(); };
    export_to_server(con, http, base, sample(), "Main Library");
    return out;
  }
};

TEST_F(UploadOverTls, OneVerdictPerReply) {
  const std::string failed = "[!] Connection failed: Could not reach the server.";
  const std::pair<Reply, std::string> cases[] = {
      {Reply::json(200, R"({"status": "success", "id": 17})"),
       "[✓] Data successfully synced to central database."},
      {Reply::json(201, R"({"status": "success"})"), "[!] Server error: 201"},
      {Reply::json(422, R"({"status": "error", "message": "download out of range"})"),
       "[!] Rejected: download out of range"},
      {Reply::json(200, R"({"status": "error", "message": "bâtiment inconnu"})"),
       "[!] Rejected: bâtiment inconnu"},
      {Reply::json(400, R"({"status": "error"})"), "[!] Rejected: (no reason given)"},
      {Reply::json(400, R"({"status": "error", "message": 42})"), "[!] Rejected: (no reason given)"},
      {Reply::json(400, R"({"status": "error", "message": null})"), "[!] Rejected: (no reason given)"},
      {Reply::json(500, "{}"), "[!] Server error: 500"},
      {Reply::json(200, R"({"status": "Success"})"), "[!] Server error: 200"},
      {Reply::json(200, R"([{"status": "success"}])"), "[!] Server error: 200"},
      {Reply::json(200, R"("success")"), "[!] Server error: 200"},
      {Reply::html(500, "<html><body><h1>500 Internal Server Error</h1></body></html>"), failed},
      {Reply::html(200, "<!DOCTYPE html><title>Tunnel warning</title>"), failed},
      {Reply::json(200, ""), failed},
      {Reply::json(502, ""), failed},
      {Reply::json(200, R"({"status": "success")"), failed},  // cut short
      {Reply::close(), failed},
  };
  for (const auto& [reply, verdict] : cases) {
    ScriptedHttpsServer server({reply});
    EXPECT_EQ(upload(server.base()), "\n" + verdict + "\n") << reply.status << " " << reply.body;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/log-wifi");
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, upload_body(sample(), "Main Library"));
  }
}

TEST_F(UploadOverTls, UnverifiableServerOrNoServerIsAConnectionFailure) {
  const std::string failed = "\n[!] Connection failed: Could not reach the server.\n";
  {
    // A certificate from a CA the bundle does not hold: nothing is sent.
    ScriptedHttpsServer rogue({Reply::json(200, R"({"status": "success"})")}, "rogue");
    EXPECT_EQ(upload(rogue.base()), failed);
    EXPECT_TRUE(rogue.requests().empty());
  }
  EXPECT_EQ(upload("https://127.0.0.1:" + std::to_string(ScriptedHttpsServer::closed_port())), failed);
}

TEST_F(UploadOverTls, ServerThatNeverAnswersHitsTheTimeLimit) {
  ScriptedHttpsServer server({Reply::never_answer()});
  double limit_asked = 0;
  // The upload asks for 10 s; the test shortens the wait it forwards so the
  // real client gives up after 1 s.
  const HttpClient shortened = [&limit_asked](const HttpRequest& req) {
    limit_asked = req.time_limit_s;
    HttpRequest quick = req;
    quick.time_limit_s = 1;
    return http_request(quick);
  };
  EXPECT_EQ(upload(server.base(), shortened), "\n[!] Connection failed: Could not reach the server.\n");
  EXPECT_EQ(limit_asked, 10);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Upload, ClientThatThrowsIsAConnectionFailure) {
  std::string out;
  Console con;
  con.write = [&out](std::string_view t) { out += t; };
  const HttpClient throwing = [](const HttpRequest&) -> Result<HttpReply> {
    throw std::runtime_error("boom");
  };
  export_to_server(con, throwing, "https://127.0.0.1:1", sample(), "Main Library");
  EXPECT_EQ(out, "\n[!] Connection failed: Could not reach the server.\n");
}

}  // namespace
}  // namespace lumora
