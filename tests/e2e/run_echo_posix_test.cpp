// The whole run with the real command runner and a stand-in `ping` on PATH
// that never finishes, says nothing and never finishes, or is missing: the
// report shows what was measured, or "not measured", and only a complete
// run is uploaded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "buildings_data.h"
#include "platform/run_command.h"
#include "run.h"

namespace lumora {
namespace {

// A directory of stand-in tools for one test; PATH is set to `path_dirs`
// while it lives.
struct FakeTools {
  // Stays empty if the directory could not be made, which the test checks before using it.
  std::filesystem::path dir;
  std::optional<std::string> saved_path;
  FakeTools() {
    char tmpl[] = "/tmp/lumora-run-echo-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) dir = tmpl;
    if (const char* p = std::getenv("PATH")) saved_path = p;
  }
  ~FakeTools() {
    if (saved_path) ::setenv("PATH", saved_path->c_str(), 1);
    // The overload with an error code does not throw on a file-system error, as a destructor must
    // not.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;
  // The stream is a temporary, so the script is written out and closed before the next statement
  // makes it executable. Starting a file that is still open for writing can fail on Linux.
  void add(const std::string& name, const std::string& script) {
    std::ofstream(dir / name) << script;
    std::filesystem::permissions(dir / name, std::filesystem::perms::owner_all);
  }
  // Only the stand-ins (and nothing else) on PATH, or the stand-ins first.
  void use(bool alone) {
    // Built from the saved PATH, not the current one, so calling this again does not pile up
    // directories.
    const std::string p = alone ? dir.string() : dir.string() + ":" + saved_path.value_or("/usr/bin:/bin");
    ::setenv("PATH", p.c_str(), 1);
  }
};

// Every step succeeds with a fixed value and without a network, so the differences between the
// cases come from ping alone.
SpeedTestClient fixed_speed() {
  SpeedTestClient c;
  c.available = true;
  c.create_secure = [] { return Status(Done{}); };
  c.select_best_server = [] { return Status(Done{}); };
  c.download = [] { return Result<double>(45.67e6); };
  c.upload = [] { return Result<double>(10.5e6); };
  c.latency = [] { return Result<double>(20.0); };
  return c;
}

TEST(RunWithRealPing, HangingSilentAndMissingPing) {
  // Three replies, then it never ends (nor does its own child).
  const std::string hanging =
      "#!/bin/sh\n"
      "echo 'PING 127.0.0.1 (127.0.0.1) 56(84) bytes of data.'\n"
      "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=10.0 ms'\n"
      "echo '64 bytes from 127.0.0.1: icmp_seq=2 ttl=64 time=12.0 ms'\n"
      "echo '64 bytes from 127.0.0.1: icmp_seq=3 ttl=64 time=14.0 ms'\n"
      "sleep 600 &\n"
      "exec sleep 600\n";
  const std::string silent = "#!/bin/sh\nexec sleep 600\n";
  // The hanging case has replies of 10, 12 and 14 ms. Their mean is 12, the squared deviations 4,
  // 0 and 4 average 2.67, and the root of that is the 1.63 ms shown. Three replies with 85.0% lost
  // means 20 echoes were expected: 17 / 20. The silent script gives no replies, so loss can still
  // be stated as 100% but jitter cannot.
  const struct {
    const char* name;
    std::optional<std::string> ping;  // absent: there is no ping at all
    int status;
    std::vector<std::string> shown;
    bool uploaded;
  } cases[] = {
      {"hanging ping, read as far as it got",
       hanging,
       EXIT_OK,
       {"  Jitter                  1.63 ms   [", "  Packet Loss               85.0%   ["},
       true},
      {"silent ping: all lost, no jitter",
       silent,
       EXIT_PROBE_FAILED,
       {"[!] Jitter not measured: ping had fewer than two replies", "  Jitter             not measured   [",
        "  Packet Loss              100.0%   ["},
       false},
      {"no ping",
       std::nullopt,
       EXIT_PROBE_FAILED,
       {"[!] Jitter not measured: ping could not be run. This run will not be uploaded.\n",
        "[!] Packet loss not measured: ping could not be run. This run will not be uploaded.\n",
        "  Jitter             not measured   [", "  Packet Loss        not measured   ["},
       false},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so its destructor puts PATH back and removes the scripts before the
    // next one starts.
    FakeTools tools;
    ASSERT_FALSE(tools.dir.empty());
    if (c.ping) tools.add("ping", *c.ping);
    tools.use(!c.ping.has_value());

    std::string output;
    // The first line names a valid building and the empty one answers the prompt to press Enter.
    // After that, read_line reports the end of input.
    std::vector<std::string> input = {CAMPUS_BUILDINGS.front(), ""};
    std::vector<std::string> requests;
    RunEnv env;
    env.console.write = [&](std::string_view t) { output += t; };
    env.console.read_line = [&]() -> std::optional<std::string> {
      if (input.empty()) return std::nullopt;
      std::string l = input.front();
      input.erase(input.begin());
      return l;
    };
    env.runner = run_command;
    // Records the address and answers with success, so nothing leaves the machine and the list
    // shows whether an upload was tried.
    env.http = [&](const HttpRequest& rq) {
      requests.push_back(rq.url);
      return Result<HttpReply>(HttpReply{200, R"({"status": "success"})"});
    };
    env.speed = fixed_speed();
    env.facts.os_family = [] { return std::string("Linux"); };
    env.os = "Linux";
    env.server_base = "https://127.0.0.1:9";
    // Kept inside the temporary directory, so no case sees a cache from another case or from the
    // user.
    env.cache_file = (tools.dir / "bssid_cache.json").string();
    env.echo_host = "127.0.0.1";
    env.jitter_limit_s = 1;
    env.loss_limit_s = 1.5;

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run_program(env), c.status) << c.name << "\n" << output;
    // Far above the two limits together but far below 600 s, so it fails if the run waits for ping
    // or for the sleep it left in the background.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << c.name;
    for (const std::string& want : c.shown) {
      EXPECT_NE(output.find(want), std::string::npos) << c.name << ": " << want << "\n" << output;
    }
    // An incomplete run must send nothing at all, while a complete one makes exactly one request,
    // to the log route.
    EXPECT_EQ(!requests.empty(), c.uploaded) << c.name;
    if (c.uploaded) {
      ASSERT_EQ(requests.size(), 1u) << c.name;
      EXPECT_NE(requests[0].find("/log-wifi"), std::string::npos);
    }
    // The closing prompt must appear in every case, including those that end with a failure
    // status.
    EXPECT_NE(output.find("\nPress Enter to close this window..."), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace lumora
