// The transport-free ndt7 pieces: message scaling, URLs, the Locate reply
// and Measurement messages.
#include "ndt7/ndt7_protocol.h"
#include "result_text.h"

#include <gtest/gtest.h>

#include <string>

namespace lumora::ndt7 {
namespace {

TEST(Ndt7MessageSize, GrowsWithTheQueuedBytesUpToOneMebibyte) {
  struct Case {
    std::size_t current;
    std::uint64_t queued;
    std::size_t expected;
  };
  const Case cases[] = {
      {8192, 0, 8192},                  // start
      {100, 0, 8192},                   // never below 8 KiB
      {8192, 16 * 8192, 8192},          // exactly 1/16: no growth yet
      {8192, 16 * 8192 + 16, 16384},    // just past 1/16: doubles
      {8192, 16 * 65536 + 16, 131072},  // a late check doubles as often as needed
      {1 << 20, 1ULL << 40, 1 << 20},   // capped
      {8192, 1ULL << 40, 1 << 20},      // capped from the start size too
      {1 << 22, 0, 1 << 20},            // an oversized current size is brought back
  };
  for (const Case& c : cases) {
    EXPECT_EQ(next_message_size(c.current, c.queued), c.expected)
        << "current " << c.current << " queued " << c.queued;
  }
}

TEST(Ndt7Url, SplitsTheAddressesLocateHandsOut) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* target;
  };
  const Case cases[] = {
      {"wss://ndt-mlab1-lga03.mlab-oti.measurement-lab.org/ndt/v7/download?access_token=a.b.c", "wss",
       "ndt-mlab1-lga03.mlab-oti.measurement-lab.org", "443", "/ndt/v7/download?access_token=a.b.c"},
      {"ws://127.0.0.1:4443/ndt/v7/upload", "ws", "127.0.0.1", "4443", "/ndt/v7/upload"},
      {"WSS://[::1]:8080/ndt/v7/download", "wss", "::1", "8080", "/ndt/v7/download"},
      {"https://127.0.0.1:4443", "https", "127.0.0.1", "4443", "/"},
      {"http://localhost?x=1#frag", "http", "localhost", "80", "/?x=1"},
  };
  for (const Case& c : cases) {
    const auto u = parse_url(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->target, c.target) << c.text;
  }
  for (const char* bad : {"ftp://host/x", "wss://", "wss:///ndt/v7/download", "wss://h:0/", "wss://h:99999/",
                          "wss://h:8x/", "wss://user@evil.example/", "wss://[::1/", "ndt/v7/download"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(Ndt7Url, LoopbackAndLiteralHosts) {
  for (const char* h :
       {"127.0.0.1", "127.255.3.4", "localhost", "LocalHost", "::1", "0:0:0:0:0:0:0:1", "0::1"}) {
    EXPECT_TRUE(is_loopback_host(h)) << h;
    EXPECT_TRUE(std::string(h).find("ocal") != std::string::npos || is_ip_literal(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "10.0.0.1", "::2", "::", "127.0.0.1.evil.example", "127.0.0",
                        "1127.0.0.1", "localhost.example", ""}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
  EXPECT_TRUE(is_ip_literal("2001:db8::8a2e:370:7334"));
  EXPECT_FALSE(is_ip_literal("ndt.example.org"));
  EXPECT_FALSE(is_ip_literal("1:2:3:4:5:6:7:8:9"));
}

TEST(Ndt7Url, SecureOnlyOnCampusLoopbackOnlyInLocalBuilds) {
  struct Case {
    const char* url;
    bool loopback_only;
    bool allowed;
  };
  const Case cases[] = {
      {"wss://ndt.example.org/ndt/v7/download", false, true},
      {"https://locate.example.org/v2/nearest/ndt/ndt7", false, true},
      {"ws://ndt.example.org/ndt/v7/download", false, false},
      {"ws://127.0.0.1:4443/ndt/v7/download", false, false},  // campus: never plain
      {"wss://127.0.0.1:4443/ndt/v7/download", true, true},
      {"ws://[::1]:4443/ndt/v7/download", true, true},
      {"wss://ndt.example.org/ndt/v7/download", true, false},  // local: never leaves the machine
  };
  for (const Case& c : cases) {
    const auto u = parse_url(c.url);
    ASSERT_TRUE(u) << c.url;
    EXPECT_EQ(check_url_allowed(*u, c.loopback_only).ok(), c.allowed) << c.url;
  }
}

// The shape of a Locate v2 reply (tokens shortened).
constexpr const char* LOCATE_REPLY = R"({"results":[
 {"machine":"mlab1-lga03.mlab-oti.measurement-lab.org","location":{"city":"New York","country":"US"},
  "urls":{"ws:///ndt/v7/download":"ws://ndt-mlab1-lga03.mlab-oti.measurement-lab.org/ndt/v7/download?access_token=t1d",
          "ws:///ndt/v7/upload":"ws://ndt-mlab1-lga03.mlab-oti.measurement-lab.org/ndt/v7/upload?access_token=t1u",
          "wss:///ndt/v7/download":"wss://ndt-mlab1-lga03.mlab-oti.measurement-lab.org/ndt/v7/download?access_token=t1d",
          "wss:///ndt/v7/upload":"wss://ndt-mlab1-lga03.mlab-oti.measurement-lab.org/ndt/v7/upload?access_token=t1u"}},
 {"machine":"mlab2-ewr01.mlab-oti.measurement-lab.org","location":{"city":"Newark","country":"US"},
  "urls":{"wss:///ndt/v7/download":"wss://ndt-mlab2-ewr01.mlab-oti.measurement-lab.org/ndt/v7/download?access_token=t2d",
          "wss:///ndt/v7/upload":"wss://ndt-mlab2-ewr01.mlab-oti.measurement-lab.org/ndt/v7/upload?access_token=t2u"}},
 {"machine":"plain-only","urls":{"ws:///ndt/v7/download":"ws://127.0.0.1:1/ndt/v7/download",
                                 "ws:///ndt/v7/upload":"ws://127.0.0.1:1/ndt/v7/upload"}}]})";

TEST(Ndt7Locate, KeepsTheOrderAndTheUrlsAsReturned) {
  const Result<std::vector<Target>> on_campus = parse_locate_reply(200, LOCATE_REPLY, false);
  ASSERT_TRUE(on_campus) << on_campus.reason();
  const std::vector<Target>& campus = *on_campus;
  ASSERT_EQ(campus.size(), 2u);  // the plain-only result is unusable on campus
  EXPECT_EQ(campus[0].machine, "mlab1-lga03.mlab-oti.measurement-lab.org");
  EXPECT_EQ(campus[0].download_url,
            "wss://ndt-mlab1-lga03.mlab-oti.measurement-lab.org/ndt/v7/download?access_token=t1d");
  EXPECT_EQ(campus[1].upload_url,
            "wss://ndt-mlab2-ewr01.mlab-oti.measurement-lab.org/ndt/v7/upload?access_token=t2u");

  const Result<std::vector<Target>> on_loopback = parse_locate_reply(200, LOCATE_REPLY, true);
  ASSERT_TRUE(on_loopback) << on_loopback.reason();
  const std::vector<Target>& local = *on_loopback;
  ASSERT_EQ(local.size(), 3u);
  EXPECT_EQ(local[0].download_url.substr(0, 6), "wss://");  // wss preferred
  EXPECT_EQ(local[2].download_url, "ws://127.0.0.1:1/ndt/v7/download");
}

TEST(Ndt7Locate, RepliesWithoutAServerGiveAClearReason) {
  struct Case {
    long status;
    const char* body;
    const char* reason_part;
  };
  const Case cases[] = {
      {204, "", "capacity"},
      {429, R"({"error":{"type":"?","title":"Too Many Requests","status":429}})", "429"},
      {500, "oops", "500"},
      {200, "{\"results\": [", "not JSON"},
      {200, "[1,2]", "not JSON"},
      {200, "{}", "no server list"},
      {200, R"({"results":[]})", "no usable"},
      {200, R"({"results":[{"machine":"x","urls":{"wss:///ndt/v7/download":"wss://x/d"}}]})",
       "no usable"},  // a download without an upload is no use
      {200,
       R"({"results":[{"machine":"x","urls":{"wss:///ndt/v7/download":7,"wss:///ndt/v7/upload":"wss://x/u"}}]})",
       "no usable"},
  };
  for (const Case& c : cases) {
    const Result<std::vector<Target>> r = parse_locate_reply(c.status, c.body, false);
    EXPECT_FALSE(r.ok()) << c.body;
    EXPECT_NE(failure_of(r).find(c.reason_part), std::string::npos) << c.status << " " << failure_of(r);
  }
}

TEST(Ndt7Locate, RequestCarriesClientNameAndVersion) {
  EXPECT_EQ(locate_request_url("https://locate.example.org/v2/nearest/ndt/ndt7", "lumora", "0.1.0"),
            "https://locate.example.org/v2/nearest/ndt/ndt7?client_name=lumora&client_version=0.1.0");
  EXPECT_EQ(locate_request_url("https://l.example/v2/nearest/ndt/ndt7?key=k", "lumora", "1"),
            "https://l.example/v2/nearest/ndt/ndt7?key=k&client_name=lumora&client_version=1");
}

// A server Measurement of the download, as ndt7 servers send it (TCPInfo
// trimmed to a few of its members).
constexpr const char* SERVER_MEASUREMENT = R"({"AppInfo":{"NumBytes":31457280,"ElapsedTime":2501183},
 "ConnectionInfo":{"Client":"[::1]:52412","Server":"[::1]:4443","UUID":"host_1_00000000000A"},
 "Origin":"server","Test":"download",
 "TCPInfo":{"State":1,"CAState":0,"RTT":10432,"RTTVar":1567,"SndCwnd":284,"BytesAcked":31195136,
            "BytesReceived":312,"MinRTT":9823,"BusyTime":2494000,"ElapsedTime":2501245}})";

TEST(Ndt7Measurement, ReadsTheFiguresTheClientUses) {
  const auto m = parse_measurement(SERVER_MEASUREMENT);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->origin, "server");
  EXPECT_EQ(m->test, "download");
  EXPECT_EQ(m->app_num_bytes, 31457280);
  EXPECT_EQ(m->app_elapsed_us, 2501183);
  EXPECT_EQ(m->min_rtt_us, 9823);
  EXPECT_EQ(m->rtt_us, 10432);
  EXPECT_EQ(m->bytes_acked, 31195136);
  EXPECT_EQ(m->bytes_received, 312);
  EXPECT_EQ(m->tcp_elapsed_us, 2501245);
}

TEST(Ndt7Measurement, ToleratesMissingAndMistypedMembers) {
  // A client-side measurement: no TCPInfo at all.
  auto m = parse_measurement(R"({"AppInfo":{"NumBytes":100,"ElapsedTime":1000},"Origin":"client"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->origin, "client");
  EXPECT_FALSE(m->min_rtt_us);
  EXPECT_FALSE(m->bytes_received);
  // Numbers as text are not numbers; a float counts with its fraction cut.
  m = parse_measurement(
      R"({"TCPInfo":{"MinRTT":"9823","BytesReceived":1.5e6,"ElapsedTime":null},"Origin":7})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->min_rtt_us);
  EXPECT_EQ(m->bytes_received, 1500000);
  EXPECT_FALSE(m->tcp_elapsed_us);
  EXPECT_EQ(m->origin, "");
  // TCPInfo of the wrong kind is ignored.
  m = parse_measurement(R"({"TCPInfo":[1,2,3]})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->min_rtt_us);
  for (const char* bad : {"", "not json", "[1]", "\"text\"", "{\"AppInfo\":", "42"}) {
    EXPECT_FALSE(parse_measurement(bad)) << bad;
  }
}

TEST(Ndt7Measurement, BitsPerSecond) {
  EXPECT_DOUBLE_EQ(bits_per_second(1250000, 1000000), 10e6);
  EXPECT_DOUBLE_EQ(bits_per_second(125, 1000), 1e6);
  EXPECT_EQ(bits_per_second(0, 1000), 0);
  EXPECT_EQ(bits_per_second(1000, 0), 0);
  EXPECT_EQ(bits_per_second(-5, 1000), 0);
}

}  // namespace
}  // namespace lumora::ndt7
