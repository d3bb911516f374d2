// The dashboard in Debian's headless chromium, driven by playwright-core
// (tests/browser/dashboard.test.mjs), against the real lumora-server over TLS
// with the test CA, on a SQLite file holding the fixed collection moved to
// the present. The server also signs in through a trusted proxy on
// loopback, so that the page can be seen by a user outside the allowed
// groups. Skips only when node, chromium or playwright-core is absent
// (scripts/setup-browser.sh installs them). Screenshots are kept in
// BUILD_DIR/artefacts/dashboard/.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "dashboard/dashboard.h"
#include "service_stats_fixture.h"
#include "test_paths.h"

using namespace lumora::service;
using namespace lumora::test;
namespace fs = std::filesystem;

namespace {

constexpr const char* PASSWORD = "browser test password";

// Every time of the fixture moved by whole hours so that its "now" is the
// last full hour: the ranges and the heat map keep their shape.
std::vector<Write> fixture_now() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::int64_t shift = (now - FIX_NOW) / HOUR * HOUR;
  auto w = fixture_writes();
  for (auto& x : w) {
    if (auto* m = std::get_if<Measurement>(&x)) m->received_at_ms += shift;
    else std::get<Vote>(x).received_at_ms += shift;
  }
  return w;
}

TEST(DashboardBrowser, LoginTableSortFilterAndCharts) {
  const fs::path browser_dir = fs::path(LUMORA_SOURCE_DIR) / "tests" / "browser";
  if (std::system("command -v node >/dev/null 2>&1") != 0 || !fs::exists("/usr/bin/chromium") ||
      !fs::exists(browser_dir / "node_modules" / "playwright-core"))
    GTEST_SKIP() << "node, chromium or playwright-core missing: run scripts/setup-browser.sh";

  auto db = make_test_db("sqlite");
  {
    auto s = open_store(db->url);
    ASSERT_EQ(failure_of(s), "");
    ASSERT_EQ(failure_of(store_commit(**s, fixture_now())), "");
  }
  const fs::path pw = db->dir / "dashboard.password", secret = db->dir / "secret";
  std::ofstream(pw) << hash_password(PASSWORD, MIN_PASSWORD_ITERATIONS).value() << "\n";
  std::ofstream(secret) << "0123456789abcdef0123456789abcdef\n";
  const std::string pki = LUMORA_TEST_PKI;
  const std::string cmd = "echo $$; exec " + std::string(LUMORA_BUILD_DIR) +
                          "/service/lumora-server --port 0 --no-ndt7 --quiet --rate-limit 0 --database " +
                          db->url + " --secret-file " + secret.string() + " --tls-cert " + pki +
                          "/server.pem --tls-key " + pki + "/server.key --dashboard-password-file " +
                          pw.string() +
                          " --trusted-proxy 127.0.0.1/32 --dashboard-user-header X-Remote-User"
                          " --dashboard-group-header X-Remote-Groups --dashboard-groups wifi-admins 2>&1";
  FILE* server = popen(cmd.c_str(), "r");
  ASSERT_NE(server, nullptr);
  char line[512];
  pid_t pid = 0;
  int port = 0;
  std::string said;
  while (std::fgets(line, sizeof line, server)) {
    said += line;
    if (!pid) pid = static_cast<pid_t>(std::atol(line));
    else if (const char* p = std::strstr(line, " port ")) {
      port = std::atoi(p + 6);
      break;
    }
  }
  ASSERT_GT(port, 0) << said;

  const fs::path artefacts = fs::path(LUMORA_BUILD_DIR) / "artefacts" / "dashboard";
  const fs::path log = db->dir / "browser.log";
  const std::string run =
      "cd " + browser_dir.string() + " && LUMORA_DASHBOARD_URL=https://127.0.0.1:" + std::to_string(port) +
      " LUMORA_DASHBOARD_PASSWORD='" + PASSWORD + "' LUMORA_ARTEFACTS='" + artefacts.string() +
      "' LUMORA_BUILDING_A='" + building_a() + "' LUMORA_BUILDING_EMPTY='" + building_empty() +
      "' timeout 240 node dashboard.test.mjs > '" + log.string() + "' 2>&1";
  const int status = std::system(run.c_str());
  std::ifstream in(log);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  kill(pid, SIGTERM);
  pclose(server);
  EXPECT_EQ(status, 0) << output;
  EXPECT_NE(output.find(" passed, 0 failed"), std::string::npos) << output;
  for (const char* shot : {"dashboard-login.png", "dashboard-campus.png", "dashboard-building.png",
                           "dashboard-24h.png", "dashboard-1280.png", "dashboard-403.png"})
    EXPECT_TRUE(fs::exists(artefacts / shot)) << shot;
}

}  // namespace
