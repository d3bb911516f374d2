// The whole system: the real `lumora` console program (local profile) against
// the real lumora-server (collection service and ndt7 measurement server over
// TLS, SQLite), driven through standard input, with a fake `nmcli` first on
// PATH that reports a network and a BSSID. Everything runs in a network
// namespace of its own, so the fixed local-profile ports (8443, 4443) never
// clash with anything else on the machine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "buildings_data.h"
#include "service_testkit.h"
#include "test_paths.h"

extern char** environ;

namespace lumora {
namespace {

using namespace lumora::testkit;

std::string slurp(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Spawns argv with optional stdin/stdout/stderr files, in directory `cwd`.
pid_t spawn(std::vector<std::string> args, const std::string& in, const std::string& out,
            const std::string& err, const std::string& cwd = "") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.empty() ? "/dev/null" : out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (!cwd.empty()) {  // posix_spawn has no chdir in glibc 2.36's public API: go through env -C
    args.insert(args.begin(), {"env", "-C", cwd});
    argv.clear();
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_for(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < end) {
    if (waitpid(pid, &st, WNOHANG) == pid) return st;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  return -1;
}

// A network namespace held open by a sleeping child.
struct Netns {
  pid_t holder = -1;
  Netns() {
    holder = spawn({"unshare", "-n", "sleep", "900"}, "", "", "");
    if (holder <= 0) return;
    for (int i = 0; i < 100; ++i) {  // until the child has its own namespace
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/ns/net") !=
          std::filesystem::read_symlink("/proc/self/ns/net"))
        break;
    }
    pid_t up = spawn(in({"ip", "link", "set", "lo", "up"}), "", "", "");
    if (up <= 0 || wait_for(up, std::chrono::seconds(10)) != 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
      holder = -1;
    }
  }
  std::vector<std::string> in(std::vector<std::string> cmd) const {
    cmd.insert(cmd.begin(), {"nsenter", "-t", std::to_string(holder), "-n", "--"});
    return cmd;
  }
  // Runs f on a thread that has joined the namespace.
  template <class F>
  void run(F f) const {
    std::thread t([&] {
      const int fd = open(("/proc/" + std::to_string(holder) + "/ns/net").c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      f();
    });
    t.join();
  }
  ~Netns() {
    if (holder > 0) {
      kill(holder, SIGKILL);
      waitpid(holder, nullptr, 0);
    }
  }
};

TEST(EndToEnd, TypedNicknameIsStoredOfficiallyAndThreeVotersMakeTheBuildingAutomatic) {
  if (ALIASES.empty()) GTEST_SKIP() << "no nicknames in the building table";
  const std::string nickname = ALIASES.front().first, official = ALIASES.front().second;
  Netns ns;
  if (ns.holder <= 0) GTEST_SKIP() << "cannot create a network namespace (needs root or CAP_SYS_ADMIN)";
  TempDir d;
  const std::string build = LUMORA_BUILD_DIR, pki = LUMORA_TEST_PKI;
  std::filesystem::create_directories(d.path / "bin");
  {
    std::ofstream nm(d.file("bin/nmcli"));
    nm << "#!/bin/sh\n"
          "echo 'no:OtherNet:40:11\\:22\\:33\\:44\\:55\\:66'\n"
          "echo 'yes:CampusNet:78:AA\\:BB\\:CC\\:00\\:11\\:22'\n";
  }
  std::filesystem::permissions(d.file("bin/nmcli"), std::filesystem::perms::owner_all);
  const std::string db = d.file("lumora.db");
  const pid_t server = spawn(ns.in({build + "/service/lumora-server", "--ndt7-seconds", "2", "--tls-cert",
                                    pki + "/server.pem", "--tls-key", pki + "/server.key", "--database",
                                    "sqlite:" + db, "--secret-file", write_secret(d)}),
                             "", "", d.file("server.log"));
  ASSERT_GT(server, 0);
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    ns.run([&] { up = send(8443, Request{}).status == 200; });
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << slurp(d.file("server.log"));

  const std::string path = d.file("bin") + ":" + std::getenv("PATH");
  auto run_lumora = [&](const std::string& input, const std::string& name) {
    std::ofstream(d.file(name + ".in")) << input;
    const pid_t p = spawn(ns.in({"env", "PATH=" + path, build + "/lumora"}), d.file(name + ".in"),
                          d.file(name + ".out"), d.file(name + ".err"), d.path.string());
    EXPECT_EQ(wait_for(p, std::chrono::seconds(240)), 0) << slurp(d.file(name + ".err"));
    return slurp(d.file(name + ".out"));
  };

  // 1. A typed nickname is stored as the official name, with every member.
  const auto first = run_lumora(nickname + "\n\n", "first");
  EXPECT_NE(first.find("Data successfully synced"), std::string::npos) << first;
  auto rows = sqlite_rows(db,
                          "SELECT location, ssid, bssid, device_os, device_wifi_standard, "
                          "score_adjusted, download, upload, latency, jitter, packet_loss, score, "
                          "received_at FROM measurements");
  ASSERT_EQ(rows.size(), 1u) << slurp(d.file("server.log"));
  EXPECT_EQ(rows[0][0], official);
  EXPECT_EQ(rows[0][1], "CampusNet");
  EXPECT_EQ(rows[0][2], "aa:bb:cc:00:11:22");
  EXPECT_EQ(rows[0][3], "Linux");
  EXPECT_EQ(rows[0][4], "unknown");       // no iw here: the adapter is unknown...
  EXPECT_EQ(rows[0][5], "NULL");          // ...so there is no hardware-relative score
  EXPECT_GT(std::stod(rows[0][6]), 0.0);  // the ndt7 test really ran
  EXPECT_GT(std::stod(rows[0][7]), 0.0);
  for (int i = 8; i < 12; ++i) EXPECT_NE(rows[0][static_cast<std::size_t>(i)], "NULL");
  EXPECT_EQ(rows[0].size(), 13u);
  // The run's vote counted: it followed the run's own upload.
  EXPECT_EQ(sqlite_rows(db, "SELECT building FROM votes"), Rows{{official}});

  // 2. Three more clients upload a run from the same access point and vote
  //    for it, as the console program does; a fourth only votes, which
  //    counts for nothing.
  ns.run([&] {
    Request stray = vote("aa:bb:cc:00:11:22", official);
    stray.source = "127.0.0.5";
    EXPECT_EQ(send(8443, stray).status, 403);
    const std::string body = R"({"location": ")" + official +
                             R"(", "download": 50.0, "upload": 10.0, "latency": 12.0, )"
                             R"("jitter": 1.0, "packet_loss": 0.0, "score": 80.0, "ssid": "CampusNet", )"
                             R"("bssid": "aa:bb:cc:00:11:22", "score_adjusted": null, "device_os": "Linux", )"
                             R"("device_wifi_standard": "unknown"})";
    for (const char* src : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
      Request u = upload(body);
      u.source = src;
      EXPECT_EQ(send(8443, u).status, 200) << src;
      Request v = vote("aa:bb:cc:00:11:22", official);
      v.source = src;
      EXPECT_EQ(send(8443, v).status, 200) << src;
    }
  });

  // 3. The next run is offered the building; Enter accepts it.
  const auto second = run_lumora("\n\n", "second");
  EXPECT_NE(second.find("Auto-detected building from BSSID: " + official), std::string::npos) << second;
  EXPECT_NE(second.find("Data successfully synced"), std::string::npos) << second;
  EXPECT_EQ(sqlite_rows(db, "SELECT location FROM measurements ORDER BY id"), Rows(5, {official}));
  const auto cache = nlohmann::json::parse(slurp(d.file("bssid_cache.json")), nullptr, false);
  EXPECT_EQ(cache, nlohmann::json({{"aa:bb:cc:00:11:22", official}}));

  kill(server, SIGTERM);
  const int st = wait_for(server, std::chrono::seconds(20));
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_EQ(sqlite_rows(db, "PRAGMA integrity_check"), Rows{{"ok"}});
  // The request log names the lookup's route, never the BSSID beside a key.
  const auto log = slurp(d.file("server.log"));
  EXPECT_NE(log.find("GET /resolve-bssid/:bssid 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("aa:bb:cc:00:11:22"), std::string::npos);
  EXPECT_EQ(log.find("AA:BB:CC"), std::string::npos);
}

}  // namespace
}  // namespace lumora
