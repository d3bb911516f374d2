// lumora-server as a real child process with --access-points-file: a file
// that cannot be used stops the start with its reason; a good one names the
// access points in the dashboard over TLS, a change on disk is picked up
// while it runs, and SIGHUP still stops it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "buildings_data.h"
#include "rules/password_hash.h"
#include "server_process.h"
#include "service_testkit.h"
#include "test_paths.h"

namespace lumora {
namespace {

using namespace lumora::testkit;
using nlohmann::json;

const std::string AP = "aa:bb:cc:00:11:22";

std::string read_file(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void put_file(const std::string& path, const std::string& text) {
  std::ofstream(path + ".new", std::ios::binary) << text;
  std::filesystem::rename(path + ".new", path);
}

std::vector<std::string> args_for(const TempDir& d, const std::string& pw, const std::string& inventory) {
  return {"--listen",
          "127.0.0.1",
          "--port",
          "0",
          "--no-ndt7",
          "--database",
          "sqlite:" + d.file("lumora.db"),
          "--secret-file",
          write_secret(d),
          "--tls-cert",
          std::string(LUMORA_TEST_PKI) + "/server.pem",
          "--tls-key",
          std::string(LUMORA_TEST_PKI) + "/server.key",
          "--rate-limit",
          "0",
          "--dashboard-password-file",
          pw,
          "--access-points-file",
          inventory,
          "--access-points-check-ms",
          "50"};
}

TEST(ServerProcessInventory, AnUnusableFileStopsTheStart) {
  TempDir d;
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw)
      << service::hash_password("process test password", service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  const std::string inventory = d.file("aps.csv");
  const std::pair<std::string, std::string> cases[] = {
      {"", "--access-points-file: cannot read " + inventory},
      {"ssid,name\neduroam,x\n", "--access-points-file " + inventory +
                                     " cannot be used: line 1, the header row: must name the columns bssid"},
  };
  for (const auto& [text, why] : cases) {
    std::filesystem::remove(inventory);
    if (!text.empty()) put_file(inventory, text);
    const std::string log = d.file("refused.log");
    std::filesystem::remove(log);
    ServerProcess s(args_for(d, pw, inventory), log, false);
    ASSERT_GT(s.pid, 0);
    const int st = s.wait_exit();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_NE(read_file(log).find(why), std::string::npos) << read_file(log);
    EXPECT_EQ(read_file(log).find("listening"), std::string::npos) << read_file(log);
  }
}

TEST(ServerProcessInventory, NamesFollowTheFileWhileItRuns) {
  TempDir d;
  const std::string password = "process test password";
  const std::string pw = d.file("dashboard.password");
  std::ofstream(pw) << service::hash_password(password, service::MIN_PASSWORD_ITERATIONS).value() << "\n";
  const std::string inventory = d.file("aps.csv");
  put_file(inventory, "MAC,Name,Floor\r\naa-bb-cc-00-11-20,HALL-AP-7,3\r\nnot-a-mac,Broken,1\r\n");
  const std::string log = d.file("server.log");
  ServerProcess server(args_for(d, pw, inventory), log, false);
  ASSERT_TRUE(server.wait_listening()) << read_file(log);
  EXPECT_NE(read_file(log).find("line 3 refused: bssid: must be six hex octets"), std::string::npos)
      << read_file(log);

  const std::string building = CAMPUS_BUILDINGS.at(0);
  ASSERT_EQ(send(server.port, upload(plain_upload_body("eduroam", AP))).status, 200);

  Request in;
  in.method = "POST";
  in.target = "/dashboard/login";
  in.content_type = "application/x-www-form-urlencoded";
  in.body = "password=" + std::regex_replace(password, std::regex(" "), "+");
  in.headers = {{"Origin", "https://127.0.0.1"}, {"Sec-Fetch-Site", "same-origin"}};
  const auto signed_in = send(server.port, in);
  ASSERT_EQ(signed_in.status, 303) << signed_in.body;
  const std::string cookie =
      signed_in.headers.at("Set-Cookie").substr(0, signed_in.headers.at("Set-Cookie").find(';'));
  std::string name_query;
  for (const char c : building) name_query += c == ' ' ? std::string("+") : std::string(1, c);
  auto ap_row = [&] {
    Request view;
    view.target = "/dashboard/api/building?range=all&name=" + name_query;
    view.headers = {{"Cookie", cookie}};
    const auto r = send(server.port, view);
    EXPECT_EQ(r.status, 200) << r.body;
    const json b = json::parse(r.body, nullptr, false);
    return b.is_object() && b["access_points"].size() == 1 ? b["access_points"][0] : json();
  };
  // The radio's base address (…:20) names the BSSID …:22 of one of its SSIDs.
  json row = ap_row();
  EXPECT_EQ(row["name"], "HALL-AP-7") << row.dump();
  EXPECT_EQ(row["floor"], "3");

  put_file(inventory, "bssid,name,floor\n" + AP + ",HALL-AP-7 guest,3\naa:bb:cc:00:11:20,HALL-AP-7,3\n");
  for (int i = 0; i < 200 && row["name"] != "HALL-AP-7 guest"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    row = ap_row();
  }
  EXPECT_EQ(row["name"], "HALL-AP-7 guest") << read_file(log);

  kill(server.pid, SIGHUP);
  const int st = server.wait_exit();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  const std::string text = read_file(log);
  EXPECT_NE(text.find("access points: 1 named by " + inventory + " (2 rows, 1 refused)"), std::string::npos)
      << text;
  EXPECT_NE(text.find("access points: changed: 2 named by " + inventory), std::string::npos) << text;
  EXPECT_NE(text.find("signal HUP"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumora
