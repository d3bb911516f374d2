// The WinHTTP client against the real collection service on loopback (real
// TLS with the test CA), against a server whose certificate comes from an
// unrelated CA, and against one whose certificate names another address.
// scripts/test-windows.sh starts those servers and names them in
// LUMORA_TEST_SERVICE_URL, LUMORA_TEST_ROGUE_URL and LUMORA_TEST_WRONG_NAME_URL.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/http_client.h"
#include "platform/winhttp_call_winhttp.h"
#include "result_text.h"
#include "test_paths.h"

namespace lumora {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

#define REQUIRE_SERVER(var, name)    \
  const std::string var = env(name); \
  if (var.empty()) GTEST_SKIP() << name << " is not set: run scripts/test-windows.sh"

const std::string BUNDLE = std::string(LUMORA_BUILD_DIR) + "/lumora-ca-bundle.pem";
const std::string ROGUE_CA = std::string(LUMORA_TEST_PKI) + "/rogue-ca.pem";

HttpRequest get(const std::string& url, const std::string& ca = BUNDLE) {
  HttpRequest r;
  r.url = url;
  r.ca_file = ca;
  r.time_limit_s = 10;
  return r;
}

TEST(HttpWinHttp, RealServiceOverVerifiedTls) {
  REQUIRE_SERVER(base, "LUMORA_TEST_SERVICE_URL");
  const Result<HttpReply> health_reply = http_request(get(base + "/healthz"));
  ASSERT_TRUE(health_reply) << health_reply.reason();
  const HttpReply& health = *health_reply;
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  const Result<HttpReply> lookup_reply = http_request(get(base + "/resolve-bssid/02:00:00:00:00:01"));
  ASSERT_TRUE(lookup_reply) << lookup_reply.reason();
  const HttpReply& lookup = *lookup_reply;
  EXPECT_EQ(lookup.status, 200);
  EXPECT_NE(lookup.body.find("\"confirmed\":false"), std::string::npos) << lookup.body;

  // A body that reaches the service and is judged by it: the error reply is
  // a reply like any other.
  HttpRequest post = get(base + "/log-wifi");
  post.method = "POST";
  post.headers = {{"Content-Type", "application/json"}};
  post.body = R"({"not":"a measurement"})";
  const Result<HttpReply> rejected_reply = http_request(post);
  ASSERT_TRUE(rejected_reply) << rejected_reply.reason();
  const HttpReply& rejected = *rejected_reply;
  EXPECT_GE(rejected.status, 400);
  EXPECT_LT(rejected.status, 500);
  EXPECT_NE(rejected.body.find("\"status\":\"error\""), std::string::npos) << rejected.body;
}

TEST(HttpWinHttp, TheBundleComesFromSslCertFileWhenNotGiven) {
  REQUIRE_SERVER(base, "LUMORA_TEST_SERVICE_URL");
  ::_putenv_s("SSL_CERT_FILE", BUNDLE.c_str());
  const Result<HttpReply> r = http_request(get(base + "/healthz", ""));
  EXPECT_TRUE(r.ok()) << failure_of(r);
  ::_putenv_s("SSL_CERT_FILE", ROGUE_CA.c_str());
  EXPECT_FALSE(http_request(get(base + "/healthz", "")).ok());
  ::_putenv_s("SSL_CERT_FILE", "");
  const Result<HttpReply> none = http_request(get(base + "/healthz", ""));
  EXPECT_FALSE(none.ok());
  EXPECT_NE(failure_of(none).find("SSL_CERT_FILE"), std::string::npos) << failure_of(none);
}

TEST(HttpWinHttp, RefusedConnections) {
  REQUIRE_SERVER(base, "LUMORA_TEST_SERVICE_URL");
  REQUIRE_SERVER(rogue, "LUMORA_TEST_ROGUE_URL");
  REQUIRE_SERVER(wrong_name, "LUMORA_TEST_WRONG_NAME_URL");
  struct Case {
    const char* name;
    HttpRequest req;
    const char* reason;  // a part of the error text
  };
  const Case cases[] = {
      {"certificate from a CA outside the bundle", get(rogue + "/healthz"),
       "not signed by a CA in the program's bundle"},
      {"the service's own CA left out of the bundle", get(base + "/healthz", ROGUE_CA),
       "not signed by a CA in the program's bundle"},
      {"certificate for another address", get(wrong_name + "/healthz"), "is not for 127.0.0.2"},
      {"bundle file missing", get(base + "/healthz", BUNDLE + ".missing"), "cannot open the CA bundle"},
      {"bundle without certificates", get(base + "/healthz", std::string(LUMORA_TEST_PKI) + "/server.key"),
       "holds no certificate"},
      {"plain http", get("http://127.0.0.1:9/healthz"), "not an https:// address"},
      {"nothing listening", get("https://127.0.0.1:9/healthz"), ""},
  };
  for (const Case& c : cases) {
    const Result<HttpReply> r = http_request(c.req);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_NE(failure_of(r).find(c.reason), std::string::npos) << c.name << ": " << failure_of(r);
    EXPECT_FALSE(failure_of(r).empty()) << c.name;
  }
}

// A root that the system trusts but the bundle does not hold must not make
// a server trusted: the rogue CA goes into this (throwaway) prefix's user
// root store for the length of the test.
TEST(HttpWinHttp, SystemTrustedRootOutsideTheBundleIsRefused) {
  REQUIRE_SERVER(rogue, "LUMORA_TEST_ROGUE_URL");
  const Result<std::shared_ptr<winhttp::CertStore>> rogue_store = winhttp::load_ca_bundle(ROGUE_CA);
  ASSERT_EQ(failure_of(rogue_store), "");
  PCCERT_CONTEXT ca = ::CertEnumCertificatesInStore((*rogue_store)->h, nullptr);
  ASSERT_NE(ca, nullptr);
  HCERTSTORE system_root =
      ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
  ASSERT_NE(system_root, nullptr);
  PCCERT_CONTEXT added = nullptr;
  if (!::CertAddCertificateContextToStore(system_root, ca, CERT_STORE_ADD_REPLACE_EXISTING, &added)) {
    ::CertFreeCertificateContext(ca);
    ::CertCloseStore(system_root, 0);
    GTEST_SKIP() << "cannot add a root to this system's store";
  }
  const Result<HttpReply> r = http_request(get(rogue + "/healthz"));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(failure_of(r).find("not signed by a CA in the program's bundle"), std::string::npos)
      << failure_of(r);
  // With the rogue CA as the bundle the same server is fine: the refusal
  // above was the bundle's doing, not a broken server.
  const Result<HttpReply> own = http_request(get(rogue + "/healthz", ROGUE_CA));
  EXPECT_TRUE(own.ok()) << failure_of(own);
  ::CertDeleteCertificateFromStore(added);
  ::CertFreeCertificateContext(ca);
  ::CertCloseStore(system_root, 0);
}

// A server that accepts and never answers: the real service never does that.
TEST(HttpWinHttp, SilentServerHitsTheTimeLimit) {
  WSADATA wsa;
  ::WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  int len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread holder([listener, done] {
    SOCKET c = ::accept(listener, nullptr, nullptr);
    ::WaitForSingleObject(done, 20000);  // holds the connection, says nothing
    ::closesocket(c);
  });
  HttpRequest req = get("https://127.0.0.1:" + std::to_string(port) + "/healthz");
  req.time_limit_s = 1.5;
  const auto t0 = std::chrono::steady_clock::now();
  const Result<HttpReply> r = http_request(req);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_FALSE(r.ok());
  EXPECT_LT(took, 7.0) << failure_of(r);
  ::SetEvent(done);
  ::closesocket(listener);
  holder.join();
  ::CloseHandle(done);
}

// The check itself on the test PKI's certificates, without a connection.
TEST(HttpWinHttp, ServerCertificateCheck) {
  const Result<std::shared_ptr<winhttp::CertStore>> bundle_loaded = winhttp::load_ca_bundle(BUNDLE);
  const Result<std::shared_ptr<winhttp::CertStore>> rogue_loaded = winhttp::load_ca_bundle(ROGUE_CA);
  const Result<std::shared_ptr<winhttp::CertStore>> leaves_loaded =
      winhttp::load_ca_bundle(std::string(LUMORA_TEST_PKI) + "/server.pem");
  ASSERT_EQ(failure_of(bundle_loaded), "");
  ASSERT_EQ(failure_of(rogue_loaded), "");
  ASSERT_EQ(failure_of(leaves_loaded), "");
  const std::shared_ptr<winhttp::CertStore>& bundle = *bundle_loaded;
  const std::shared_ptr<winhttp::CertStore>& rogue_ca = *rogue_loaded;
  const std::shared_ptr<winhttp::CertStore>& leaves = *leaves_loaded;
  PCCERT_CONTEXT leaf = ::CertEnumCertificatesInStore(leaves->h, nullptr);
  ASSERT_NE(leaf, nullptr);
  struct Case {
    const char* name;
    HCERTSTORE roots;
    const char* host;
    const char* reason;  // empty: accepted
  };
  const Case cases[] = {
      {"bundle, IPv4 name", bundle->h, "127.0.0.1", ""},
      {"bundle, IPv6 name", bundle->h, "::1", ""},
      {"bundle, DNS name", bundle->h, "localhost", ""},
      {"bundle, name case differs", bundle->h, "LocalHost", ""},
      {"bundle, other address", bundle->h, "127.0.0.2", "is not for 127.0.0.2"},
      {"bundle, other name", bundle->h, "lumora.campus.example.edu", "is not for"},
      {"another CA only", rogue_ca->h, "127.0.0.1", "not signed by a CA in the program's bundle"},
  };
  for (const Case& c : cases) {
    const std::string why = failure_of(winhttp::verify_server_certificate(leaf, c.roots, c.host));
    if (std::string(c.reason).empty()) {
      EXPECT_EQ(why, "") << c.name;
    } else {
      EXPECT_NE(why.find(c.reason), std::string::npos) << c.name << ": " << why;
    }
  }
  std::printf("[ info     ] chain engine on this system: %s\n", winhttp::chain_engine_kind());
  ::CertFreeCertificateContext(leaf);
}

TEST(HttpWinHttp, HostNameMatching) {
  struct Case {
    const char* pattern;
    const char* host;
    bool match;
  };
  const Case cases[] = {
      {"lumora.campus.example.edu", "lumora.campus.example.edu", true},
      {"Lumora.Campus.Example.EDU", "lumora.campus.example.edu", true},
      {"lumora.campus.example.edu", "lumora.campus.example.edu.", true},
      {"*.campus.example.edu", "lumora.campus.example.edu", true},
      {"*.campus.example.edu", "campus.example.edu", false},            // the wildcard needs a label
      {"*.campus.example.edu", "a.b.campus.example.edu", false},        // one label only
      {"*.edu", "example.edu", false},                                  // too broad
      {"lum*.campus.example.edu", "lumora.campus.example.edu", false},  // partial labels not honoured
      {"localhost", "localhost", true},
      {"localhost", "127.0.0.1", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(winhttp::dns_name_matches(c.pattern, c.host), c.match) << c.pattern << " / " << c.host;
  }
}

}  // namespace
}  // namespace lumora
