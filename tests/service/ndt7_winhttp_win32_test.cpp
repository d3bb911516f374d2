// The ndt7 client over WinHTTP's WebSocket against the real measurement
// server on loopback (real TLS with the test CA). scripts/test-windows.sh
// starts it and names its origin in LUMORA_TEST_NDT7_URL.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ndt7/ndt7_client.h"
#include "result_text.h"
#include "test_paths.h"

namespace lumora {
namespace {

const std::string BUNDLE = std::string(LUMORA_BUILD_DIR) + "/lumora-ca-bundle.pem";
const std::string ROGUE_CA = std::string(LUMORA_TEST_PKI) + "/rogue-ca.pem";

std::string ndt7_origin() {
  const char* v = std::getenv("LUMORA_TEST_NDT7_URL");
  return v != nullptr ? v : "";
}

Ndt7ClientOptions options(const std::string& origin, const std::string& ca) {
  Ndt7ClientOptions opt;
  opt.locate_url = origin + "/v2/nearest/ndt/ndt7";
  opt.ca_file = ca;
  opt.loopback_only = true;
  opt.download_max_s = 8;
  opt.upload_s = 2;
  opt.connect_timeout_s = 5;
  opt.handshake_timeout_s = 5;
  opt.read_timeout_s = 5;
  return opt;
}

TEST(Ndt7WinHttp, FiveOperationsAgainstTheRealServer) {
  const std::string origin = ndt7_origin();
  if (origin.empty()) GTEST_SKIP() << "LUMORA_TEST_NDT7_URL is not set: run scripts/test-windows.sh";
  SpeedTestClient c = make_ndt7_client(options(origin, BUNDLE));
  ASSERT_TRUE(c.available);
  const Status created = c.create_secure();
  ASSERT_TRUE(created) << created.reason();
  const Status selected = c.select_best_server();
  ASSERT_TRUE(selected) << selected.reason();
  const Result<double> down_bps = c.download();
  ASSERT_TRUE(down_bps) << down_bps.reason();
  const Result<double> up_bps = c.upload();
  ASSERT_TRUE(up_bps) << up_bps.reason();
  const Result<double> latency_ms = c.latency();
  ASSERT_TRUE(latency_ms) << latency_ms.reason();
  const double down = *down_bps, up = *up_bps, latency = *latency_ms;
  // Loopback moves far more than 10 Mbit/s each way; a transport that counts
  // only the first message or stops early stays below that.
  EXPECT_GT(down, 10e6);
  EXPECT_GT(up, 10e6);
  EXPECT_GT(latency, 0.0);
  EXPECT_LT(latency, 1000.0);
}

TEST(Ndt7WinHttp, TransportFiguresOfOneTestEach) {
  const std::string origin = ndt7_origin();
  if (origin.empty()) GTEST_SKIP() << "LUMORA_TEST_NDT7_URL is not set: run scripts/test-windows.sh";
  const Ndt7ClientOptions opt = options(origin, BUNDLE);
  std::string host = origin.substr(origin.find("://") + 3);
  const Result<Ndt7Test> downloaded = ndt7_download(opt, "wss://" + host + "/ndt/v7/download");
  ASSERT_EQ(failure_of(downloaded), "");  // not refused
  ASSERT_EQ(failure_of(*downloaded), "");
  const Ndt7Transfer& down = **downloaded;
  EXPECT_GT(down.bytes, 1u << 20);
  EXPECT_GT(down.seconds, 0.5);
  EXPECT_LT(down.seconds, 8.5);
  EXPECT_TRUE(down.min_rtt_us.has_value());  // the server's TCPInfo reached us
  ASSERT_TRUE(down.last_server.has_value());
  EXPECT_EQ(down.last_server->origin, "server");

  const Result<Ndt7Test> uploaded = ndt7_upload(opt, "wss://" + host + "/ndt/v7/upload");
  ASSERT_EQ(failure_of(uploaded), "");  // not refused
  ASSERT_EQ(failure_of(*uploaded), "");
  const Ndt7Transfer& up = **uploaded;
  EXPECT_GT(up.bytes, 1u << 20);
  // Sends for upload_s (1.5 s); the transfer's own clock starts a moment
  // after the sender's, and wine's timers are coarse.
  EXPECT_GE(up.seconds, 1.4);
  ASSERT_TRUE(up.last_server.has_value()) << "no Measurement read while sending";
  ASSERT_TRUE(up.last_server->bytes_received.has_value());
  EXPECT_GT(*up.last_server->bytes_received, 0);
}

TEST(Ndt7WinHttp, RefusedServers) {
  const std::string origin = ndt7_origin();
  if (origin.empty()) GTEST_SKIP() << "LUMORA_TEST_NDT7_URL is not set: run scripts/test-windows.sh";
  std::string host = origin.substr(origin.find("://") + 3);
  struct Case {
    const char* name;
    std::string ca;
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {"server certificate outside the bundle", ROGUE_CA, "wss://" + host + "/ndt/v7/download",
       "not signed by a CA in the program's bundle"},
      {"unknown test path", BUNDLE, "wss://" + host + "/ndt/v7/nothing", "refused the test"},
      {"nothing listening", BUNDLE, "wss://127.0.0.1:9/ndt/v7/download", ""},
      {"bundle missing", BUNDLE + ".missing", "wss://" + host + "/ndt/v7/download",
       "cannot open the CA bundle"},
  };
  for (const Case& c : cases) {
    const Result<Ndt7Test> t = ndt7_download(options(origin, c.ca), c.url);
    EXPECT_FALSE(t.ok()) << c.name;  // refused, so no transfer and no bytes at all
    EXPECT_FALSE(failure_of(t).empty()) << c.name;
    EXPECT_NE(failure_of(t).find(c.reason), std::string::npos) << c.name << ": " << failure_of(t);
  }
  // The whole client: the bundle loads, but the Locate service is refused.
  SpeedTestClient rogue = make_ndt7_client(options(origin, ROGUE_CA));
  EXPECT_TRUE(rogue.create_secure());
  EXPECT_FALSE(rogue.select_best_server());
}

}  // namespace
}  // namespace lumora
