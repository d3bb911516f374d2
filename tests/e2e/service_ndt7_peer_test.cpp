// Our ndt7 server measured by a client no one here wrote: M-Lab's own
// JavaScript client (@m-lab/ndt7 0.0.6 under Node.js, installed from
// tests/peer/package-lock.json by scripts/setup-peer.sh), over ws:// and wss://.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "ndt7/ndt7_server.h"
#include "result_text.h"
#include "test_paths.h"

namespace lumora {
namespace {

const std::string PKI = LUMORA_TEST_PKI;
const std::string PEER_DIR = std::string(LUMORA_SOURCE_DIR) + "/tests/peer";

bool node_installed() { return std::system("command -v node >/dev/null 2>&1") == 0; }

struct Captured {
  int status = -1;
  std::string output;
};

Captured run_shell(const std::string& line) {
  Captured c;
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return c;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) c.output.append(buf, n);
  const int raw = pclose(p);
  c.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return c;
}

// The last line of the output that holds a JSON object.
nlohmann::json last_json_line(const std::string& text) {
  std::size_t end = text.size();
  while (end > 0) {
    const std::size_t start = text.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    const std::string line = text.substr(from, end - from);
    if (!line.empty() && line.front() == '{') {
      return nlohmann::json::parse(line, nullptr, false);
    }
    if (start == std::string::npos) break;
    end = start;
  }
  return nlohmann::json();
}

double number_or(const nlohmann::json& j, const char* key, double fallback) {
  return j.is_object() && j.contains(key) && j[key].is_number() ? j[key].get<double>() : fallback;
}

TEST(Ndt7Peer, MlabJavascriptClientCompletesBothDirections) {
  if (!node_installed()) GTEST_SKIP() << "Node.js is not installed";
  ASSERT_TRUE(std::filesystem::exists(PEER_DIR + "/node_modules/@m-lab/ndt7/package.json"))
      << "run scripts/setup-peer.sh to install the ndt7 peer";

  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    boost::asio::io_context io;
    service::Ndt7Options opt;
    opt.port = 0;
    opt.test_seconds = 2;
    opt.starts_per_minute = 0;  // the peer runs many tests from one address
    if (tls) {
      opt.cert_file = PKI + "/server.pem";
      opt.key_file = PKI + "/server.key";
    }
    const auto started = service::start_ndt7_server(io, opt);
    ASSERT_EQ(failure_of(started), "");
    std::thread server([&io] { io.run(); });

    const std::string locate = std::string(tls ? "https" : "http") +
                               "://127.0.0.1:" + std::to_string(started->port) + "/v2/nearest/ndt/ndt7";
    const Captured run =
        run_shell("cd '" + PEER_DIR + "' && NODE_EXTRA_CA_CERTS='" + PKI +
                  "/ca.pem' timeout 60 node run-peer.js '" + locate + "' " + (tls ? "wss" : "ws") + " 2>&1");
    io.stop();
    server.join();

    EXPECT_EQ(run.status, 0) << run.output;
    const nlohmann::json r = last_json_line(run.output);
    ASSERT_TRUE(r.is_object()) << run.output;
    EXPECT_TRUE(r["errors"].empty()) << run.output;

    const nlohmann::json& down = r["download"];
    ASSERT_TRUE(down.is_object()) << run.output;
    EXPECT_EQ(down.value("serverTest", ""), "download");
    const double client_mbps = number_or(down, "clientMbps", 0);
    const double server_mbps = number_or(down, "serverMbps", 0);
    EXPECT_GT(client_mbps, 0) << run.output;
    EXPECT_GT(server_mbps, 0) << run.output;
    // Both ends count the same transfer: the peer's bytes over its time and
    // our kernel's acknowledged bytes over ours.
    EXPECT_NEAR(client_mbps / server_mbps, 1.0, 0.35) << run.output;
    EXPECT_GT(number_or(down, "minRttMs", 0), 0) << run.output;

    const nlohmann::json& up = r["upload"];
    ASSERT_TRUE(up.is_object()) << run.output;
    EXPECT_EQ(up.value("serverTest", ""), "upload");
    EXPECT_GT(number_or(up, "serverMbps", 0), 0) << run.output;
  }
}

}  // namespace
}  // namespace lumora
