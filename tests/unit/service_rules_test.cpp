// Pure rules of the collection service: the registry rule, BSSID shapes,
// client identity and voter keys, token buckets, and the settings.
#include <gtest/gtest.h>

#include "client_identity.h"
#include "options.h"
#include "disk_floor.h"
#include "rate_limit.h"
#include "upload_budget.h"
#include "registry_rule.h"
#include "result_text.h"
#include "validate.h"
#include "buildings_data.h"
#include "upload.h"

namespace lumora::service {
namespace {

namespace ip = boost::asio::ip;

TEST(RegistryRule, ConfirmsOnlyWithThreeVotersAndATwoVoteLead) {
  using V = std::vector<BuildingVotes>;
  using O = std::optional<std::string>;
  struct Case {
    const char* name;
    V live;
    O current;
    O want;
  };
  const Case cases[] = {
      {"no votes", {}, std::nullopt, std::nullopt},
      {"two voters", {{"A", 2}}, std::nullopt, std::nullopt},
      {"three voters", {{"A", 3}}, std::nullopt, "A"},
      {"three against one", {{"A", 3}, {"B", 1}}, std::nullopt, "A"},
      {"three against two: lead of one", {{"A", 3}, {"B", 2}}, std::nullopt, std::nullopt},
      {"four against two", {{"B", 2}, {"A", 4}}, std::nullopt, "A"},
      {"tie at three", {{"A", 3}, {"B", 3}}, std::nullopt, std::nullopt},
      {"runner-up listed after the leader", {{"A", 5}, {"B", 4}, {"C", 1}}, std::nullopt, std::nullopt},
      {"three buildings, clear leader", {{"C", 1}, {"A", 5}, {"B", 3}}, std::nullopt, "A"},
      {"confirmed stays while votes drift", {{"A", 1}, {"B", 2}}, "A", "A"},
      {"confirmed stays on a tie", {{"A", 3}, {"B", 3}}, "A", "A"},
      {"relabel once the new building meets the rule", {{"A", 1}, {"B", 3}}, "A", "B"},
      {"relabel needs the margin too", {{"A", 2}, {"B", 3}}, "A", "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(registry_decision(c.live, c.current), c.want) << c.name;
}

TEST(Bssid, AcceptsStationAddressesInEitherCaseAndRefusesTheRest) {
  struct Case {
    const char* in;
    const char* want;     // nullptr: refused
    const char* message;  // part of the refusal
  };
  const Case cases[] = {
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff", nullptr},
      {"AA:Bb:0C:dd:EE:f0", "aa:bb:0c:dd:ee:f0", nullptr},
      {"02:00:00:00:00:01", "02:00:00:00:00:01", nullptr},  // locally administered is fine
      {"aa-bb-cc-dd-ee-ff", nullptr, "six hex pairs"},
      {"aabbccddeeff", nullptr, "six hex pairs"},
      {"aa:bb:cc:dd:ee:f", nullptr, "six hex pairs"},
      {"aa:bb:cc:dd:ee:fff", nullptr, "six hex pairs"},
      {"gg:bb:cc:dd:ee:ff", nullptr, "six hex pairs"},
      {" aa:bb:cc:dd:ee:f", nullptr, "six hex pairs"},
      {"", nullptr, "six hex pairs"},
      {"00:00:00:00:00:00", nullptr, "all-zero"},
      {"ff:ff:ff:ff:ff:ff", nullptr, "broadcast"},
      {"FF:FF:FF:FF:FF:FF", nullptr, "broadcast"},
      {"01:00:5e:00:00:fb", nullptr, "multicast"},
      {"33:33:00:00:00:01", nullptr, "multicast"},
  };
  for (const auto& c : cases) {
    auto r = parse_bssid(c.in, "bssid");
    if (c.want) {
      ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.in;
      EXPECT_EQ(std::get<std::string>(r), c.want);
    } else {
      ASSERT_TRUE(std::holds_alternative<ApiError>(r)) << c.in;
      const auto& msg = std::get<ApiError>(r).message;
      EXPECT_NE(msg.find("bssid"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      EXPECT_NE(msg.find("received"), std::string::npos) << msg;
    }
  }
}

TEST(ContentType, JsonWithOrWithoutParameters) {
  for (const char* ok : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                         " application/json ;charset=UTF-8"})
    EXPECT_TRUE(is_json_content_type(ok)) << ok;
  for (const char* no : {"", "text/plain", "application/jsonx", "application/x-www-form-urlencoded",
                         "multipart/form-data; boundary=x"})
    EXPECT_FALSE(is_json_content_type(no)) << no;
}

TEST(PercentDecode, DecodesEscapesAndRefusesBrokenOnes) {
  std::string out;
  EXPECT_TRUE(percent_decode("aa%3Abb%3acc:dd:ee:ff", out));
  EXPECT_EQ(out, "aa:bb:cc:dd:ee:ff");
  for (const char* bad : {"aa%3", "aa%", "aa%zz", "%g0"}) EXPECT_FALSE(percent_decode(bad, out)) << bad;
}

std::vector<Cidr> cidrs(std::initializer_list<const char*> list) {
  std::vector<Cidr> out;
  for (const char* s : list) out.push_back(parse_cidr(s).value());
  return out;
}

TEST(ClientIdentity, XRealIpCountsOnlyFromATrustedProxy) {
  const auto proxies = cidrs({"127.0.0.1", "::1", "10.1.0.0/16"});
  struct Case {
    const char* peer;
    const char* header;
    const char* want;
  };
  const Case cases[] = {
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"},
      {"::1", "2001:db8::5", "2001:db8::5"},
      {"10.1.200.3", " 198.51.100.7 ", "198.51.100.7"},
      {"::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},  // mapped peer still trusted
      {"127.0.0.2", "203.0.113.9", "127.0.0.2"},           // not a configured proxy
      {"10.2.0.1", "203.0.113.9", "10.2.0.1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"127.0.0.1", "not-an-address", "127.0.0.1"},
      {"127.0.0.1", "203.0.113.9, 10.0.0.1", "127.0.0.1"},  // lists are not trusted
  };
  for (const auto& c : cases)
    EXPECT_EQ(client_address(ip::make_address(c.peer), c.header, proxies).to_string(), c.want)
        << c.peer << " / " << c.header;
}

TEST(ClientIdentity, ParseCidrRefusesNonsense) {
  for (const char* bad : {"", "1.2.3", "10.0.0.0/33", "::1/129", "10.0.0.0/x", "10.0.0.0/"})
    EXPECT_FALSE(parse_cidr(bad)) << bad;
}

TEST(VoterKey, EveryCampusAddressIsItsOwnClientOutsideIpv6IsGroupedByPrefix) {
  const std::string secret = "0123456789abcdef0123";
  ClientGrouping g{default_campus_networks(), 56};
  auto key = [&](const char* a) { return voter_key(secret, ip::make_address(a), g); };
  const auto k = key("192.0.2.10");
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(voter_key("another-secret-value", ip::make_address("192.0.2.10"), g), k);
  struct Case {
    const char *a, *b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.10", "192.0.2.11", false},  // IPv4: per address, inside or out
      {"10.1.2.3", "10.1.2.4", false},
      {"192.0.2.10", "::ffff:192.0.2.10", true},  // mapped IPv6 is IPv4
      {"fd00:1:2:3::1", "fd00:1:2:3::2", false},  // one campus /64: each student
      {"fd00:1:2:3::1", "fd00:1:2:3::1", true},
      {"2001:db8:1:200::1", "2001:db8:1:2ff:aaaa::1", true},  // outside: one /56
      {"2001:db8:1:200::1", "2001:db8:1:300::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_TRUE(inside_campus(ip::make_address("fd00:1:2:3::1"), g));
  EXPECT_TRUE(inside_campus(ip::make_address("::ffff:10.0.0.1"), g));
  EXPECT_FALSE(inside_campus(ip::make_address("2001:db8::1"), g));
  EXPECT_FALSE(inside_campus(ip::make_address("192.0.2.10"), g));
  // A campus named by setting replaces the private ranges.
  ClientGrouping named{{parse_cidr("2001:db8:1::/48").value()}, 56};
  EXPECT_NE(voter_key(secret, ip::make_address("2001:db8:1:200::1"), named),
            voter_key(secret, ip::make_address("2001:db8:1:200::2"), named));
  EXPECT_FALSE(inside_campus(ip::make_address("10.0.0.1"), named));
  // Known values (openssl dgst -sha256 -hmac): a tag byte 4 then the IPv4
  // address (unchanged, so IPv4 keys survive upgrades), or a tag byte 6, the
  // IPv6 address masked to its group and the group's prefix length.
  EXPECT_EQ(voter_key("key-key-key-key!", ip::make_address("127.0.0.1"), g),
            "30bf361ee24ad84b8014b3cb8102450c06c6d11a955214c409c888f7833a2447");
  EXPECT_EQ(voter_key("key-key-key-key!", ip::make_address("2001:db8:1:2::99"), g),
            "56364c095a67154ce735cc3a581f5eddde14f83ceb44d6e8430491d44bf1b050");
  EXPECT_EQ(voter_key("key-key-key-key!", ip::make_address("fd00:0:0:1::99"), g),
            "bd5e4131c9b51223c3f6c2034885da3e1fb05338eee797ce17f1e21b65f17e52");
}

TEST(VoterKey, VotePseudonymDiffersPerAccessPoint) {
  // SHA-256 of "key|bssid" (sha256sum): the PostgreSQL migration computes the
  // same in SQL, so the two must agree.
  EXPECT_EQ(vote_pseudonym("abc", "aa:bb:cc:dd:ee:ff"),
            "95111996e1b8636a5b0c388c5ec8b2188e0032fc4304dfaaa9d3880cad73146c");
  EXPECT_NE(vote_pseudonym("abc", "aa:bb:cc:dd:ee:fe"), vote_pseudonym("abc", "aa:bb:cc:dd:ee:ff"));
  EXPECT_NE(vote_pseudonym("abd", "aa:bb:cc:dd:ee:ff"), vote_pseudonym("abc", "aa:bb:cc:dd:ee:ff"));
}

TEST(UploadBudget, PerClientPerUtcDayThenRetryAfterMidnight) {
  auto b = make_upload_budget(3);
  const std::int64_t day = 24LL * 3600 * 1000, noon = 20000 * day + day / 2;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(budget_take(*b, "aaaa", noon), 0) << i;
  EXPECT_EQ(budget_take(*b, "aaaa", noon), 12 * 3600);    // until midnight UTC
  EXPECT_EQ(budget_take(*b, "bbbb", noon), 0);            // other clients are not affected
  EXPECT_EQ(budget_take(*b, "aaaa", noon + day / 2), 0);  // a new day
  auto off = make_upload_budget(0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(budget_take(*off, "aaaa", noon), 0);
}

TEST(DiskFloor, RefusesBelowTheFloorReadsOnceASecond) {
  struct Case {
    std::uint64_t free_mb, total_mb, configured_mb;
    bool refused;
  };
  const std::uint64_t MB = 1024 * 1024;
  const std::vector<Case> cases = {
      {3000, 100000, 0, false},                            // floor 2 GiB
      {2000, 100000, 0, true},  {600, 10000, 0, false},    // floor 5 % = 500 MiB
      {400, 10000, 0, true},    {400, 10000, 300, false},  // configured
      {200, 10000, 300, true},
  };
  for (const auto& c : cases) {
    int reads = 0;
    auto g = make_disk_guard(
        [&] {
          ++reads;
          return std::optional<DiskSpace>(DiskSpace{c.free_mb * MB, c.total_mb * MB});
        },
        c.configured_mb * MB);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto why = disk_refusal(*g, t0);
    EXPECT_EQ(why.has_value(), c.refused) << c.free_mb << " of " << c.total_mb;
    if (why) {
      EXPECT_EQ(why->rfind("disk: ", 0), 0u) << *why;
    }
    (void)disk_refusal(*g, t0 + std::chrono::milliseconds(500));
    EXPECT_EQ(reads, 1);
    (void)disk_refusal(*g, t0 + std::chrono::seconds(1));
    EXPECT_EQ(reads, 2);
  }
  // An unreadable volume, or no reader, refuses nothing.
  auto unreadable = make_disk_guard([] { return std::optional<DiskSpace>(); }, 0);
  EXPECT_FALSE(disk_refusal(*unreadable, std::chrono::steady_clock::now()));
  auto none = make_disk_guard(nullptr, 0);
  EXPECT_FALSE(disk_refusal(*none, std::chrono::steady_clock::now()));
}

TEST(RateLimit, BurstThenRetryAfterPerKey) {
  auto r = make_rate_limiter(2, 3);
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rate_take(*r, "a", t0), 0) << i;
  EXPECT_EQ(rate_take(*r, "a", t0), 1);  // empty: one token takes 0.5 s, rounded up
  EXPECT_EQ(rate_take(*r, "b", t0), 0);  // other clients are not affected
  EXPECT_EQ(rate_take(*r, "a", t0 + std::chrono::milliseconds(500)), 0);
  EXPECT_EQ(rate_take(*r, "a", t0 + std::chrono::milliseconds(500)), 1);
  auto off = make_rate_limiter(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rate_take(*off, "a", t0), 0);
  auto slow = make_rate_limiter(0.1, 1);
  EXPECT_EQ(rate_take(*slow, "x", t0), 0);
  EXPECT_EQ(rate_take(*slow, "x", t0), 10);
}

TEST(Settings, DefaultsAndRefusals) {
  auto ok = parse_settings({"--secret-file", "/s"});
  ASSERT_TRUE(ok.ok() && std::holds_alternative<ServerSettings>(*ok)) << failure_of(ok);
  const auto& s = std::get<ServerSettings>(*ok);
  EXPECT_EQ(s.collector.address, "127.0.0.1");
  EXPECT_EQ(s.collector.port, 8443);
  EXPECT_EQ(s.database, "sqlite:lumora.db");
  EXPECT_TRUE(s.ndt7);
  EXPECT_EQ(s.ndt7_port, 4443);
  EXPECT_EQ(s.collector.trusted_proxies.size(), 2u);
  EXPECT_FALSE(s.campus_given);
  EXPECT_EQ(s.collector.clients.campus.size(), default_campus_networks().size());
  EXPECT_EQ(s.collector.clients.outside_v6_prefix, 56u);
  EXPECT_EQ(s.collector.daily_uploads, 100);
  EXPECT_EQ(s.collector.min_free_bytes, 0u);
  EXPECT_TRUE(s.collector.dashboard_nets.empty());
  EXPECT_EQ(s.ndt7_starts_per_minute, 6.0);
  EXPECT_EQ(s.collector.vote_rules.upload_window_ms, 15 * 60 * 1000);
  EXPECT_EQ(s.collector.vote_rules.daily_bssids, 20);
  EXPECT_EQ(s.retention_days, 400);

  auto full = parse_settings({"--listen",
                              "::",
                              "--port",
                              "9443",
                              "--tls-cert",
                              "c.pem",
                              "--tls-key",
                              "k.pem",
                              "--database",
                              "postgresql://u@h/db",
                              "--secret-file",
                              "/s",
                              "--trusted-proxy",
                              "10.0.0.0/8",
                              "--no-ndt7",
                              "--rate-limit",
                              "0",
                              "--request-timeout-ms",
                              "500",
                              "--quiet",
                              "--vote-window-minutes",
                              "5",
                              "--vote-daily-bssids",
                              "3",
                              "--retention-days",
                              "0",
                              "--campus-net",
                              "2001:db8:1::/48",
                              "--campus-net",
                              "198.51.100.0/24",
                              "--outside-ipv6-prefix",
                              "64",
                              "--daily-uploads",
                              "0",
                              "--min-free-mb",
                              "100",
                              "--dashboard-net",
                              "10.9.0.0/16",
                              "--ndt7-starts-per-minute",
                              "0"});
  ASSERT_TRUE(full.ok() && std::holds_alternative<ServerSettings>(*full)) << failure_of(full);
  const auto& f = std::get<ServerSettings>(*full);
  EXPECT_EQ(f.collector.port, 9443);
  EXPECT_EQ(f.database, "postgresql://u@h/db");
  EXPECT_FALSE(f.ndt7);
  EXPECT_EQ(f.collector.trusted_proxies.size(), 1u);
  EXPECT_EQ(f.collector.request_timeout, std::chrono::milliseconds(500));
  EXPECT_FALSE(f.collector.log_requests);
  EXPECT_EQ(f.collector.vote_rules.upload_window_ms, 5 * 60 * 1000);
  EXPECT_EQ(f.collector.vote_rules.daily_bssids, 3);
  EXPECT_EQ(f.retention_days, 0);  // keeps everything
  EXPECT_TRUE(f.campus_given);
  EXPECT_EQ(f.collector.clients.campus.size(), 2u);
  EXPECT_EQ(f.collector.clients.outside_v6_prefix, 64u);
  EXPECT_EQ(f.collector.daily_uploads, 0);
  EXPECT_EQ(f.collector.min_free_bytes, 100u * 1024 * 1024);
  EXPECT_EQ(f.collector.dashboard_nets.size(), 1u);
  EXPECT_EQ(f.ndt7_starts_per_minute, 0.0);
  // With its own TLS files the service trusts no proxy unless told to:
  // otherwise any local process could name the client.
  auto tls = parse_settings({"--secret-file", "/s", "--tls-cert", "c.pem", "--tls-key", "k.pem"});
  ASSERT_TRUE(tls.ok() && std::holds_alternative<ServerSettings>(*tls)) << failure_of(tls);
  EXPECT_TRUE(std::get<ServerSettings>(*tls).collector.trusted_proxies.empty());

  EXPECT_TRUE(std::holds_alternative<ShowHelp>(*parse_settings({"--help"})));
  const std::vector<std::vector<std::string>> bad = {
      {},                 // no secret file
      {"--secret-file"},  // missing value
      {"--secret-file", "/s", "--port", "70000"},
      {"--secret-file", "/s", "--port", "12x"},
      {"--secret-file", "/s", "--threads", "0"},
      {"--secret-file", "/s", "--trusted-proxy", "nowhere"},
      {"--secret-file", "/s", "--bogus", "1"},
      {"--secret-file", "/s", "stray"},
      {"--secret-file", "/s", "--vote-window-minutes", "0"},
      {"--secret-file", "/s", "--vote-daily-bssids", "0"},
      {"--secret-file", "/s", "--retention-days", "-1"},
  };
  for (const auto& args : bad) {
    auto r = parse_settings(args);
    EXPECT_FALSE(r.ok()) << (args.empty() ? "(none)" : args.back());
  }
}

// A loopback demo measures 7 to 9 Gbit/s, and 10-gigabit Ethernet and Wi-Fi 7
// reach past 10,000 Mbit/s: the bound is 100,000, inclusive.
TEST(UploadRules, ThroughputBound) {
  const struct {
    const char* download;
    bool accepted;
  } cases[] = {{"0.0", true},        {"8816.37", true}, {"12000.5", true}, {"100000.0", true},
               {"100000.01", false}, {"-0.5", false},   {"1e300", false}};
  for (const auto& c : cases) {
    ExportData d;
    d.raw = {1, 21.5, 12.0, 1.75, 0.5};
    d.score = 84.3;
    std::string body = upload_body(d, CAMPUS_BUILDINGS.at(0));
    const std::string at = "\"download\": 1.0";
    ASSERT_NE(body.find(at), std::string::npos) << body;
    body.replace(body.find(at), at.size(), std::string("\"download\": ") + c.download);
    const auto got = parse_upload(body);
    EXPECT_EQ(std::holds_alternative<Measurement>(got), c.accepted) << c.download;
  }
}

// Latency under load, its source and the signal are optional: a client that
// did not measure them sends null or leaves them out, and both store nothing.
TEST(UploadRules, LoadedLatencySourceAndSignalAreOptional) {
  ExportData d;
  d.raw = {87.25, 21.5, 12.0, 1.75, 0.5};
  d.score = 84.3;
  const struct {
    const char* name;
    std::optional<double> down, up;
    RttSource source;
    std::optional<int> signal;
    std::optional<std::string> stored_source;
  } cases[] = {
      {"all measured", 48.25, 310.5, RttSource::Server, 66, "server"},
      {"client estimate", 0.0, 60000.0, RttSource::Client, 0, "client"},
      {"nothing under load", std::nullopt, std::nullopt, RttSource::None, 100, std::nullopt},
      {"no signal", 12.5, std::nullopt, RttSource::None, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    d.download_latency_loaded = c.down;
    d.upload_latency_loaded = c.up;
    d.upload_latency_source = c.source;
    d.signal = c.signal;
    const auto got = parse_upload(upload_body(d, CAMPUS_BUILDINGS.at(0)));
    ASSERT_TRUE(std::holds_alternative<Measurement>(got)) << std::get<ApiError>(got).message;
    const auto& m = std::get<Measurement>(got);
    EXPECT_EQ(m.download_latency_loaded, c.down);
    EXPECT_EQ(m.upload_latency_loaded, c.up);
    EXPECT_EQ(m.upload_latency_source, c.stored_source);
    EXPECT_EQ(m.signal, c.signal ? std::optional<double>(*c.signal) : std::nullopt);
  }
  // An older client's body, without the four members, is accepted as well.
  const std::string old_body =
      R"({"location": ")" + CAMPUS_BUILDINGS.at(0) +
      R"(", "download": 1.0, "upload": 2.0, "latency": 3.0, "jitter": 0.5, "packet_loss": 0.0, )"
      R"("score": 70.0, "ssid": "Net", "bssid": null, "score_adjusted": null, "device_os": "Linux", )"
      R"("device_wifi_standard": "unknown"})";
  const auto got = parse_upload(old_body);
  ASSERT_TRUE(std::holds_alternative<Measurement>(got)) << std::get<ApiError>(got).message;
  const auto& m = std::get<Measurement>(got);
  EXPECT_FALSE(m.download_latency_loaded || m.upload_latency_loaded || m.upload_latency_source || m.signal);
}

}  // namespace
}  // namespace lumora::service
