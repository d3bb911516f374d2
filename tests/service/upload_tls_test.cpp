// The upload's one verdict line for each kind of reply, against a real TLS
// server on loopback.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "scripted_https_server.h"
#include "upload.h"
#include "upload_sample.h"

namespace lumora {
namespace {

using testing::Reply;
using testing::ScriptedHttpsServer;

using testing::upload_sample;

class UploadOverTls : public ::testing::Test {
 protected:
  void SetUp() override { testing::use_shipped_ca_bundle(); }

  // Runs export_to_server once and returns what it printed.
  std::string upload(const std::string& base, const HttpClient& http = http_request) {
    std::string out;
    Console con;
    con.write = [&out](std::string_view t) { out += t; };
    con.read_line = [] { return std::optional<std::string>(); };
    export_to_server(con, http, base, upload_sample(), "Main Library");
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
    EXPECT_EQ(reqs[0].body, upload_body(upload_sample(), "Main Library"));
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
  // real client gives up after 3 s (time enough for the handshake on a busy
  // machine, so the server sees the request).
  const HttpClient shortened = [&limit_asked](const HttpRequest& req) {
    limit_asked = req.time_limit_s;
    HttpRequest quick = req;
    quick.time_limit_s = 3;
    return http_request(quick);
  };
  EXPECT_EQ(upload(server.base(), shortened), "\n[!] Connection failed: Could not reach the server.\n");
  EXPECT_EQ(limit_asked, 10);
  EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace lumora
