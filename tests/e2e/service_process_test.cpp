// lumora-server as a real child process: its --help, a graceful stop on
// SIGTERM with uploads in flight, the request log's privacy, and durability
// when it is killed with SIGKILL again and again under a stream of uploads.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "buildings_data.h"
#include "dashboard/dashboard.h"
#include "server_process.h"
#include "service_testkit.h"
#include "test_paths.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::vector<std::string> base_args(const TempDir& d, const std::string& db) {
  return {"--listen",
          "127.0.0.1",
          "--port",
          "0",
          "--no-ndt7",
          "--database",
          db,
          "--secret-file",
          write_secret(d),
          "--tls-cert",
          std::string(LUMORA_TEST_PKI) + "/server.pem",
          "--tls-key",
          std::string(LUMORA_TEST_PKI) + "/server.key",
          "--rate-limit",
          "0"};
}

std::string body_with_ssid(const std::string& ssid) { return plain_upload_body(ssid, "aa:bb:cc:00:11:22"); }

// Sends uploads with distinct SSIDs from `threads` clients until `stop`;
// returns the SSIDs that were answered 200.
struct UploadStream {
  std::atomic<bool> stop{false};
  std::mutex m;
  std::set<std::string> acked;
  std::vector<std::thread> threads;
  UploadStream(unsigned short port, const std::string& tag, int n, const std::string& source = "") {
    for (int t = 0; t < n; ++t)
      threads.emplace_back([this, port, tag, t, source] {
        for (int i = 0; !stop; ++i) {
          const std::string ssid = tag + "-" + std::to_string(t) + "-" + std::to_string(i);
          Request rq = upload(body_with_ssid(ssid));
          rq.source = source;
          auto r = send(port, rq);
          if (r.status == 200) {
            std::lock_guard lock(m);
            acked.insert(ssid);
          } else if (!r.error.empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
  }
  std::size_t count() {
    std::lock_guard lock(m);
    return acked.size();
  }
  void join() {
    stop = true;
    for (auto& t : threads) t.join();
    threads.clear();
  }
  ~UploadStream() { join(); }
};

std::set<std::string> stored_ssids(const std::string& db) {
  std::set<std::string> out;
  for (const auto& row : sqlite_rows(db, "SELECT ssid FROM measurements")) out.insert(row[0]);
  return out;
}

TEST(ServerProcess, HelpListsEverySetting) {
  TempDir d;
  const auto out = d.file("help.txt");
  const std::string cmd = server_program() + " --help > " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const auto text = read_file(out);
  for (const char* s : {"--listen", "--port", "--tls-cert", "--tls-key", "--database", "postgresql://",
                        "sqlite:", "--secret-file", "--trusted-proxy", "--ndt7-port", "--no-ndt7"})
    EXPECT_NE(text.find(s), std::string::npos) << s;
  // A missing secret file is refused at start, naming the setting.
  const std::string bad = server_program() + " --no-ndt7 2> " + d.file("err.txt");
  EXPECT_NE(std::system(bad.c_str()), 0);
  EXPECT_NE(read_file(d.file("err.txt")).find("--secret-file"), std::string::npos);
}

TEST(ServerProcess, SigtermAnswersRequestsInFlightThenClosesTheStore) {
  // SIGINT (Ctrl-C) and SIGHUP (a closed terminal) stop it the same way.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir d;
    const auto db = d.file("lumora.db");
    ServerProcess server(base_args(d, "sqlite:" + db), d.file("server.log"));
    ASSERT_GT(server.pid, 0);
    UploadStream stream(server.port, "term", 4, "127.0.0.3");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    kill(server.pid, sig);
    const int st = server.wait_exit();
    stream.join();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const auto log = read_file(d.file("server.log"));
    EXPECT_NE(log.find("database closed"), std::string::npos)
        << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
    EXPECT_NE(log.find("POST /log-wifi 200"), std::string::npos);
    // No raw client address and no secret in the log.
    EXPECT_EQ(log.find("127.0.0.3"), std::string::npos);
    EXPECT_EQ(log.find(TEST_SECRET), std::string::npos);
    ASSERT_FALSE(stream.acked.empty());
    const auto stored = stored_ssids(db);
    for (const auto& s : stream.acked)
      EXPECT_TRUE(stored.count(s)) << s << " was acknowledged but not stored";
    // A clean stop checkpoints the WAL and removes it.
    EXPECT_FALSE(std::filesystem::exists(db + "-wal") && std::filesystem::file_size(db + "-wal") > 0);
  }
}

TEST(ServerProcess, EveryAcknowledgedUploadSurvivesRepeatedKill9) {
  TempDir d;
  const auto db = d.file("lumora.db");
  std::set<std::string> acked;
  std::mt19937 rng(12345);
  for (int round = 0; round < 6; ++round) {
    ServerProcess server(base_args(d, "sqlite:" + db), d.file("server.log"));
    ASSERT_GT(server.pid, 0) << "round " << round;
    UploadStream stream(server.port, "r" + std::to_string(round), 6);
    // Killed at a random moment once the round has had some uploads
    // acknowledged, however slow the machine is today.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stream.count() < 10 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 400));
    kill(server.pid, SIGKILL);
    server.wait_exit();
    stream.join();
    acked.insert(stream.acked.begin(), stream.acked.end());
  }
  ASSERT_GT(acked.size(), 50u);
  // Recovery happens when the next process opens the database.
  {
    auto opened = service::open_store("sqlite:" + db);
    ASSERT_TRUE(opened.ok());
  }
  EXPECT_EQ(sqlite_rows(db, "PRAGMA integrity_check"), Rows{{"ok"}});
  const auto stored = stored_ssids(db);
  std::size_t missing = 0;
  for (const auto& s : acked)
    if (!stored.count(s)) ++missing;
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged uploads";
}

// The dashboard's login through the real service over TLS: another site's
// login refused, a client's failures braked and logged without the
// password, HSTS on its replies, and a session that outlives a restart.
TEST(ServerProcess, DashboardLoginHoldsUpAndItsSessionOutlivesARestart) {
  TempDir d;
  const auto db = d.file("lumora.db");
  const std::string password = "process test password";
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw) << service::hash_password(password, service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  auto args = base_args(d, "sqlite:" + db);
  args.insert(args.end(), {"--dashboard-password-file", pw});
  auto login = [](const std::string& pass, const std::string& origin, const std::string& source) {
    Request r;
    r.method = "POST";
    r.target = "/dashboard/login";
    r.content_type = "application/x-www-form-urlencoded";
    r.body = "password=" + std::regex_replace(pass, std::regex(" "), "+");
    r.headers = {{"Origin", origin}, {"Sec-Fetch-Site", "same-origin"}};
    r.source = source;
    return r;
  };
  std::string cookie;
  {
    ServerProcess server(args, d.file("server.log"));
    ASSERT_GT(server.pid, 0);
    auto evil = send(server.port, login(password, "https://evil.example", "127.0.0.4"));
    EXPECT_EQ(evil.status, 403) << evil.body;
    EXPECT_EQ(evil.headers.count("Set-Cookie"), 0u);
    for (int i = 0; i < 5; ++i)
      EXPECT_EQ(
          send(server.port, login("zebra guess 42", "https://127.0.0.1", "127.0.0.5")).headers["Location"],
          "/dashboard/login?failed=1");
    auto over = send(server.port, login(password, "https://127.0.0.1", "127.0.0.5"));
    EXPECT_EQ(over.status, 429);
    EXPECT_FALSE(over.headers["Retry-After"].empty());
    auto in = send(server.port, login(password, "https://127.0.0.1", "127.0.0.4"));
    ASSERT_EQ(in.status, 303) << in.body;
    EXPECT_EQ(in.headers["Strict-Transport-Security"], "max-age=31536000");
    cookie = in.headers["Set-Cookie"].substr(0, in.headers["Set-Cookie"].find(';'));
    ASSERT_FALSE(cookie.empty());
    kill(server.pid, SIGTERM);
    server.wait_exit();
  }
  ServerProcess again(args, d.file("server.log"));
  ASSERT_GT(again.pid, 0);
  Request page;
  page.target = "/dashboard/";
  page.headers = {{"Cookie", cookie}};
  EXPECT_EQ(send(again.port, page).status, 200) << "the restart ended the session";
  const auto log = read_file(d.file("server.log"));
  EXPECT_NE(log.find("dashboard login failed from client "), std::string::npos) << log;
  EXPECT_NE(log.find("sent from another site"), std::string::npos);
  EXPECT_EQ(log.find("zebra"), std::string::npos) << "a password in the log";
}

// A scrape after a known sequence of requests, read by the Prometheus
// client library's own parser: every family has its HELP and TYPE, and each
// counter says exactly what happened.
TEST(ServerProcess, MetricsScrapeCountsWhatHappened) {
  TempDir d;
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw)
      << service::hash_password("metrics test password", service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  auto args = base_args(d, "sqlite:" + d.file("lumora.db"));
  args.erase(std::find(args.begin(), args.end(), "--no-ndt7"));
  args.insert(args.end(),
              {"--ndt7-port", "0", "--dashboard-password-file", pw, "--metrics-listen", "127.0.0.1:0"});
  ServerProcess server(args, d.file("server.log"));
  ASSERT_GT(server.pid, 0);
  std::smatch found;
  const std::string log = read_file(d.file("server.log"));
  ASSERT_TRUE(std::regex_search(log, found, std::regex("metrics at http://127\\.0\\.0\\.1:(\\d+)/metrics")))
      << log;
  const auto metrics_port = static_cast<unsigned short>(std::stoi(found[1]));

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(send(server.port, upload(body_with_ssid("m" + std::to_string(i)))).status, 200);
  EXPECT_EQ(send(server.port, upload("{not json")).status, 400);
  Request lookup;
  lookup.target = "/resolve-bssid/aa:bb:cc:00:11:22?client=x";
  for (int i = 0; i < 2; ++i) EXPECT_EQ(send(server.port, lookup).status, 200);
  Request wrong;
  wrong.method = "POST";
  wrong.target = "/dashboard/login";
  wrong.content_type = "application/x-www-form-urlencoded";
  wrong.body = "password=wrong";
  wrong.headers = {{"Origin", "https://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}};
  for (int i = 0; i < 2; ++i) EXPECT_EQ(send(server.port, wrong).status, 303);

  Request scrape;
  scrape.tls = false;
  scrape.target = "/metrics";
  const Reply r = send(metrics_port, scrape);
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.headers.at("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  std::ofstream(d.file("scrape.txt")) << r.body;
  const std::string parsed = run_capture("/usr/bin/python3 " + std::string(LUMORA_SOURCE_DIR) +
                                         "/tests/tools/parse_metrics.py " + d.file("scrape.txt"));
  const auto samples = nlohmann::json::parse(parsed, nullptr, false);
  ASSERT_TRUE(samples.is_object()) << parsed << "\n" << r.body;
  auto at = [&](const std::string& key) -> double {
    const auto it = samples.find(key);
    return it == samples.end() ? -1.0 : it->get<double>();
  };
  const std::string c = R"(listener="collector",)";
  EXPECT_EQ(at("lumora_requests_total{" + c + R"(route="/log-wifi",status="200"})"), 3);
  EXPECT_EQ(at("lumora_requests_total{" + c + R"(route="/log-wifi",status="400"})"), 1);
  EXPECT_EQ(at("lumora_requests_total{" + c + R"(route="/resolve-bssid",status="200"})"), 2);
  EXPECT_EQ(at("lumora_requests_total{" + c + R"(route="/dashboard/login",status="303"})"), 2);
  EXPECT_EQ(at("lumora_request_duration_seconds_count{" + c + R"(route="/log-wifi"})"), 4);
  EXPECT_EQ(at("lumora_request_duration_seconds_bucket{le=\"+Inf\"," + c + R"(route="/log-wifi"})"), 4);
  EXPECT_EQ(at("lumora_dashboard_login_failures_total"), 2);
  EXPECT_EQ(at("lumora_writes_total"), 3);
  EXPECT_EQ(at("lumora_write_queue_depth"), 0);
  EXPECT_EQ(at(R"(lumora_database_errors_total{operation="commit"})"), 0);
  EXPECT_EQ(at(R"(lumora_ndt7_tests_refused_total{reason="busy"})"), 0);
  EXPECT_EQ(at("lumora_ndt7_tests_running"), 0);
  EXPECT_GE(at(R"(lumora_open_connections{listener="collector"})"), 0);
  EXPECT_GT(at("lumora_database_volume_free_bytes"), 0);
  // No BSSID or query string ever becomes a label.
  EXPECT_EQ(r.body.find("aa:bb:cc"), std::string::npos);
  EXPECT_EQ(r.body.find("client=x"), std::string::npos);

  scrape.target = "/nowhere";
  EXPECT_EQ(send(metrics_port, scrape).status, 404);
  scrape.target = "/metrics";
  scrape.method = "POST";
  EXPECT_EQ(send(metrics_port, scrape).status, 405);
}

// --settings-file: the unit's environment file starts the service, the
// command line's settings after the file's; a key the unit does not use
// stops the start, naming its line.
TEST(ServerProcess, StartsFromTheUnitsSettingsFile) {
  TempDir d;
  const std::string pki = LUMORA_TEST_PKI;
  const std::string env = d.file("lumora-server.env");
  std::ofstream(env) << "# as the unit reads it\n"
                     << "LUMORA_DATABASE=sqlite:" << d.file("from-file.db") << "\n\n"
                     << "LUMORA_OPTIONS=\"--listen 127.0.0.1 --port 1 --no-ndt7 --rate-limit 0 --tls-cert "
                     << pki << "/server.pem --tls-key " << pki << "/server.key\"\n";
  {
    // --port 0 on the command line replaces the file's --port 1.
    ServerProcess server({"--secret-file", write_secret(d), "--settings-file", env, "--port", "0"},
                         d.file("server.log"));
    ASSERT_GT(server.pid, 0);
    EXPECT_NE(server.port, 1);
    EXPECT_EQ(send(server.port, upload(body_with_ssid("from-file"))).status, 200);
    kill(server.pid, SIGTERM);
    const int st = server.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  EXPECT_EQ(stored_ssids(d.file("from-file.db")), std::set<std::string>{"from-file"});
  // Settings were given, so no line about defaults.
  EXPECT_EQ(read_file(d.file("server.log")).find("the defaults"), std::string::npos);

  std::ofstream(env, std::ios::app) << "LUMORA_PORT=8443\n";
  const std::string cmd = server_program() + " --secret-file " + write_secret(d) + " --settings-file " + env +
                          " 2> " + d.file("refused.txt");
  const int st = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 2) << st;
  EXPECT_EQ(read_file(d.file("refused.txt")),
            "lumora-server: --settings-file " + env +
                ": line 5: unknown key LUMORA_PORT (the file holds LUMORA_DATABASE and LUMORA_OPTIONS)\n");
}

}  // namespace
}  // namespace lumora
