// The run's location and upload stages through its console: the registry
// lookup, the confirmation prompt, the name match, the upload and the vote,
// against a real TLS server on loopback.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fixture.h"
#include "run.h"
#include "scratch_dir.h"
#include "scripted_https_server.h"
#include "canned_tools.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::RecordedRequest;
using testing::Reply;
using testing::ScriptedHttpsServer;

const std::string AP = "8c:3b:ad:12:34:56";
const std::string AUTO = "[i] Auto-detected building from BSSID: ";
const std::string CONFIRM = "Press Enter to confirm, or type a different building: ";
const std::string ASK = "Enter your current building/location: ";
const std::string SYNCED = "\n[✓] Data successfully synced to central database.\n";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class RunRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_shipped_ca_bundle();
    dir_ = scratch_.path();
  }

  std::string cache() const { return (dir_ / "bssid_cache.json").string(); }

  // Runs the program with `typed` as its standard input, the service at
  // `base`, and a Linux machine connected to AP. Returns what it printed.
  std::string run(std::deque<std::string> typed, const std::string& base, HttpClient http = http_request) {
    std::string out;
    RunEnv env;
    env.console.write = [&out](std::string_view t) { out += t; };
    env.console.read_line = [&typed]() -> std::optional<std::string> {
      if (typed.empty()) return std::nullopt;
      std::string line = typed.front();
      typed.pop_front();
      return line;
    };
    // nmcli knows the link and ping answers; every other tool (iw) is missing.
    env.runner = [](const Command& c) -> Result<std::string> {
      if (c.shell_line.rfind("nmcli", 0) == 0)
        return std::string(
            "no:eduroam:84:8C\\:3B\\:AD\\:12\\:34\\:50\nyes:CampusNet:72:8C\\:3B\\:AD\\:12\\:34\\:56\n");
      if (!c.argv.empty() && c.argv[0] == "ping") return lumora::testing::fixture("ping/linux_loss.txt");
      return lumora::testing::tool_missing();
    };
    env.http = std::move(http);
    env.speed.available = true;
    env.speed.create_secure = [] { return Status(Done{}); };
    env.speed.select_best_server = [] { return Status(Done{}); };
    env.speed.download = [] { return Result<double>(91.35e6); };
    env.speed.upload = [] { return Result<double>(20.5e6); };
    env.speed.latency = [] { return Result<double>(12.0); };
    env.facts.os_family = [] { return std::string("Linux"); };
    env.facts.memory_bytes = [] { return std::optional<std::uint64_t>(8ull << 30); };
    env.facts.logical_processors = [] { return std::optional<unsigned>(4); };
    env.os = "Linux";
    env.server_base = base;
    env.cache_file = cache();
    env.echo_host = "127.0.0.1";
    EXPECT_EQ(run_program(env), EXIT_OK) << out;
    return out;
  }

  testing::ScratchDir scratch_{"lumora-runreg-"};
  fs::path dir_;
};

nlohmann::json body_of(const RecordedRequest& r) { return nlohmann::json::parse(r.body); }

TEST_F(RunRegistry, TypedNicknameUploadsTheOfficialNameAndVotesWhateverTheVerdict) {
  const std::pair<Reply, std::string> verdicts[] = {
      {Reply::json(200, R"({"status": "success"})"), SYNCED},
      {Reply::json(422, R"({"status": "error", "message": "duplicate"})"), "\n[!] Rejected: duplicate\n"},
      {Reply::html(502, "<html>Bad Gateway</html>"),
       "\n[!] Connection failed: Could not reach the server.\n"},
  };
  for (const auto& [upload_reply, verdict] : verdicts) {
    ScriptedHttpsServer server(
        {Reply::json(200, R"({"confirmed": false})"), upload_reply, Reply::json(200, "{}")});
    const std::string out = run({"  comp sci  ", ""}, server.base());
    EXPECT_NE(out.find(ASK), std::string::npos);
    EXPECT_EQ(out.find(AUTO), std::string::npos);
    EXPECT_NE(out.find(verdict + "\nPress Enter to close this window..."), std::string::npos) << out;

    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u) << out;
    EXPECT_EQ(reqs[0].target, "/resolve-bssid/" + AP);
    EXPECT_EQ(reqs[1].target, "/log-wifi");
    const auto upload = body_of(reqs[1]);
    EXPECT_EQ(upload["location"], "Computer Science Building");
    EXPECT_EQ(upload["ssid"], "CampusNet");
    EXPECT_EQ(upload["bssid"], AP);
    EXPECT_EQ(upload["download"], 91.35);
    EXPECT_TRUE(upload["score_adjusted"].is_null());  // no iw: the standard is unknown
    EXPECT_EQ(upload["device_wifi_standard"], "unknown");
    EXPECT_EQ(reqs[2].target, "/vote-bssid");
    EXPECT_EQ(reqs[2].body, "{\"bssid\": \"" + AP + "\", \"building\": \"Computer Science Building\"}");
    EXPECT_FALSE(fs::exists(cache()));
  }
}

TEST_F(RunRegistry, UnrecognisedBuildingSendsNothingAndPrintsNothing) {
  for (const char* typed : {"Nowhere Hall", "   "}) {
    ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": false})")});
    const std::string out = run({typed, ""}, server.base());
    EXPECT_EQ(server.requests().size(), 1u) << "only the lookup";
    EXPECT_EQ(out.find("[!]"), std::string::npos) << out;
    EXPECT_EQ(out.find("[✓]"), std::string::npos) << out;
  }
}

TEST_F(RunRegistry, CachedBssidIsOfferedWithTheServiceDown) {
  std::ofstream(cache(), std::ios::binary) << R"({"8c:3b:ad:12:34:56": "\u00c9mile Laurent Hall"})";
  std::vector<HttpRequest> sent;
  const HttpClient recording = [&sent](const HttpRequest& r) {
    sent.push_back(r);
    return http_request(r);
  };
  const std::string down = "https://127.0.0.1:" + std::to_string(ScriptedHttpsServer::closed_port());
  const std::string out = run({"", ""}, down, recording);
  EXPECT_NE(out.find(AUTO + "Émile Laurent Hall\n" + CONFIRM), std::string::npos) << out;
  EXPECT_EQ(out.find(ASK), std::string::npos);
  EXPECT_NE(out.find("\n[!] Connection failed: Could not reach the server.\n"), std::string::npos) << out;
  // No lookup: the upload of the confirmed building, then its vote.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].url, down + "/log-wifi");
  EXPECT_EQ(nlohmann::json::parse(sent[0].body)["location"], "Émile Laurent Hall");
  EXPECT_EQ(sent[1].url, down + "/vote-bssid");
}

TEST_F(RunRegistry, ConfirmationAnswerKeepsOrReplacesTheDetectedBuilding) {
  const std::pair<const char*, const char*> answers[] = {
      {"", "Main Library"},
      {" \t ", "Main Library"},
      {"\u00A0\u3000", "Main Library"},  // Unicode blanks are whitespace too
      {"  hutch ", "Hutchins Library"},
      {"OLD MAIN", "Old Main"},
  };
  for (const auto& [answer, uploaded] : answers) {
    fs::remove(cache());
    ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": true, "building": "Main Library"})"),
                                Reply::json(200, R"({"status": "success"})"), Reply::json(200, "{}")});
    const std::string out = run({answer, ""}, server.base());
    EXPECT_NE(out.find(AUTO + "Main Library\n" + CONFIRM + "[1/3] Speed Test..."), std::string::npos) << out;
    EXPECT_NE(out.find(SYNCED), std::string::npos) << out;
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 3u) << answer;
    EXPECT_EQ(body_of(reqs[1])["location"], uploaded) << "answer \"" << answer << "\"";
    EXPECT_EQ(body_of(reqs[2])["building"], uploaded);
    // The service's confirmed answer is cached whatever the user answers.
    EXPECT_EQ(read_file(cache()), R"({"8c:3b:ad:12:34:56": "Main Library"})");
  }
}

TEST_F(RunRegistry, ReplacedNameThatMatchesNothingUploadsNothing) {
  ScriptedHttpsServer server({Reply::json(200, R"({"confirmed": true, "building": "Main Library"})")});
  run({"the old gym", ""}, server.base());
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace lumora
