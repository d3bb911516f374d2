// Pure rules of the collection service: the registry rule, BSSID shapes,
// client identity and voter keys, token buckets, and the settings.
#include <gtest/gtest.h>

#include "client_identity.h"
#include "options.h"
#include "rate_limit.h"
#include "registry_rule.h"
#include "validate.h"
#include "buildings_data.h"
#include "upload.h"

namespace lumora::service {
namespace {

namespace ip = boost::asio::ip;

// The leader needs at least three votes and a lead of two over the runner-up. When no building
// meets both, the current value comes back unchanged, whether that is a confirmed building or
// nullopt.
TEST(RegistryRule, ConfirmsOnlyWithThreeVotersAndATwoVoteLead) {
  using V = std::vector<BuildingVotes>;
  using O = std::optional<std::string>;
  // live lists the votes per building in no fixed order, and some cases put the leader in the
  // middle or last, so the rule may not rely on sorted input.
  struct Case {
    const char* name;
    V live;
    O current;
    O want;
  };
  // With A confirmed, A 1 and B 3 relabels to B (three votes, lead of two), while A 2 and B 3
  // keeps A because the lead is only one. A confirmed building is never cleared here, even when
  // its own votes fall below the rule.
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

// An accepted address comes back in lower case, so one access point written in two ways ends up as
// one string.
TEST(Bssid, AcceptsStationAddressesInEitherCaseAndRefusesTheRest) {
  struct Case {
    const char* in;
    const char* want;     // nullptr: refused
    const char* message;  // part of the refusal
  };
  // The entry with a leading space is 17 characters long, the same as a valid address, so a length
  // check alone would let it through. Multicast is the lowest bit of the first octet: 01 and 33
  // have it set, 02 does not. Broadcast has that bit set too, yet must be refused under its own
  // name.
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
      // ASSERT rather than EXPECT, because std::get throws when the variant holds the other type.
      ASSERT_TRUE(std::holds_alternative<ApiError>(r)) << c.in;
      const auto& msg = std::get<ApiError>(r).message;
      // A refusal has to name the field passed as the second argument, give the reason, and
      // contain the word "received".
      EXPECT_NE(msg.find("bssid"), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      EXPECT_NE(msg.find("received"), std::string::npos) << msg;
    }
  }
}

// Only the media type counts: case, surrounding spaces and parameters are ignored.
// "application/jsonx" shows that a prefix match is not enough.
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
  // Escapes cut off after one digit or none, then a bad digit in both places and in the first
  // alone. What out holds after a refusal is not checked, so callers should not rely on it.
  for (const char* bad : {"aa%3", "aa%", "aa%zz", "%g0"}) EXPECT_FALSE(percent_decode(bad, out)) << bad;
}

// value() throws on an entry that does not parse, so a typo in a test's list fails the test
// instead of quietly shortening the list.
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
  // 33 and 129 are one past the longest prefix of IPv4 and IPv6.
  for (const char* bad : {"", "1.2.3", "10.0.0.0/33", "::1/129", "10.0.0.0/x", "10.0.0.0/"})
    EXPECT_FALSE(parse_cidr(bad)) << bad;
}

TEST(VoterKey, KeyedHashOfTheIpv4AddressOrTheIpv6Slash64) {
  const std::string secret = "0123456789abcdef0123";
  auto key = [&](const char* a) { return voter_key(secret, ip::make_address(a)); };
  const auto k = key("192.0.2.10");
  // A SHA-256 digest is 32 bytes, which makes 64 lower-case hex digits.
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(k, key("192.0.2.11"));
  // An IPv4 client seen through an IPv6 socket arrives as a mapped address. It must give the same
  // key, or one client could count as two voters.
  EXPECT_EQ(k, key("::ffff:192.0.2.10"));
  // Hosts commonly pick the lower 64 bits themselves, so they are left out of the key and a whole
  // /64 is one voter.
  EXPECT_EQ(key("2001:db8:1:2::1"), key("2001:db8:1:2:aaaa:bbbb:cccc:dddd"));
  EXPECT_NE(key("2001:db8:1:2::1"), key("2001:db8:1:3::1"));
  // The key depends on the secret as well: with a new secret, a returning client no longer matches
  // its stored votes.
  EXPECT_NE(voter_key("another-secret-value", ip::make_address("192.0.2.10")), k);
  // Known values (openssl dgst -sha256 -hmac): a tag byte 4 or 6, then the
  // address bytes or the /64 prefix. Changing the derivation would orphan
  // every stored vote, so it is pinned here.
  EXPECT_EQ(voter_key("key-key-key-key!", ip::make_address("127.0.0.1")),
            "30bf361ee24ad84b8014b3cb8102450c06c6d11a955214c409c888f7833a2447");
  EXPECT_EQ(voter_key("key-key-key-key!", ip::make_address("2001:db8:1:2::99")),
            "ee37cc58d178a58f5dd9adeea7d2f1fbf23a763c5acd756f80ac87dcaf261689");
}

TEST(RateLimit, BurstThenRetryAfterPerKey) {
  // Two tokens a second, at most three saved up. rate_take returns 0 when it admits the call,
  // otherwise the whole seconds to wait.
  auto r = make_rate_limiter(2, 3);
  // The clock is an argument, so the test moves time forward without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rate_take(*r, "a", t0), 0) << i;
  EXPECT_EQ(rate_take(*r, "a", t0), 1);   // empty: one token takes 0.5 s, rounded up
  EXPECT_EQ(rate_take(*r, "b", t0), 0);   // other clients are not affected
  // 500 ms at two tokens a second refills exactly one token, so the refused call before it must
  // not have cost anything. The next call at the same instant finds the bucket empty again.
  EXPECT_EQ(rate_take(*r, "a", t0 + std::chrono::milliseconds(500)), 0);
  EXPECT_EQ(rate_take(*r, "a", t0 + std::chrono::milliseconds(500)), 1);
  // A rate of zero switches the limit off rather than refusing everyone.
  auto off = make_rate_limiter(0, 0);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(rate_take(*off, "a", t0), 0);
  auto slow = make_rate_limiter(0.1, 1);
  EXPECT_EQ(rate_take(*slow, "x", t0), 0);
  // At 0.1 tokens a second the next one is 10 s away.
  EXPECT_EQ(rate_take(*slow, "x", t0), 10);
}

TEST(Settings, DefaultsAndRefusals) {
  // The secret file is the one option without a default.
  auto ok = parse_settings({"--secret-file", "/s"});
  ASSERT_TRUE(std::holds_alternative<ServerSettings>(ok));
  const auto& s = std::get<ServerSettings>(ok);
  EXPECT_EQ(s.collector.address, "127.0.0.1");
  EXPECT_EQ(s.collector.port, 8443);
  EXPECT_EQ(s.database, "sqlite:lumora.db");
  EXPECT_TRUE(s.ndt7);
  EXPECT_EQ(s.ndt7_port, 4443);
  EXPECT_EQ(s.collector.trusted_proxies.size(), 2u);
  // The option is given in minutes and kept in milliseconds: 15 minutes is 900,000.
  EXPECT_EQ(s.collector.vote_rules.upload_window_ms, 15 * 60 * 1000);
  EXPECT_EQ(s.collector.vote_rules.daily_bssids, 20);
  EXPECT_EQ(s.retention_days, 400);

  auto full = parse_settings({"--listen", "::", "--port", "9443", "--tls-cert", "c.pem", "--tls-key",
                              "k.pem", "--database", "postgresql://u@h/db", "--secret-file", "/s",
                              "--trusted-proxy", "10.0.0.0/8", "--no-ndt7", "--rate-limit", "0",
                              "--request-timeout-ms", "500", "--quiet", "--vote-window-minutes", "5",
                              "--vote-daily-bssids", "3", "--retention-days", "0"});
  ASSERT_TRUE(std::holds_alternative<ServerSettings>(full));
  const auto& f = std::get<ServerSettings>(full);
  EXPECT_EQ(f.collector.port, 9443);
  EXPECT_EQ(f.database, "postgresql://u@h/db");
  EXPECT_FALSE(f.ndt7);
  // Naming a proxy replaces the two default ones instead of adding to them.
  EXPECT_EQ(f.collector.trusted_proxies.size(), 1u);
  EXPECT_EQ(f.collector.request_timeout, std::chrono::milliseconds(500));
  EXPECT_FALSE(f.collector.log_requests);
  EXPECT_EQ(f.collector.vote_rules.upload_window_ms, 5 * 60 * 1000);
  EXPECT_EQ(f.collector.vote_rules.daily_bssids, 3);
  EXPECT_EQ(f.retention_days, 0);  // keeps everything

  // Help is answered even though the required secret file is absent.
  EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse_settings({"--help"})));
  // From the third entry on, the secret file is given, so the refusal must come from the other
  // argument.
  const std::vector<std::vector<std::string>> bad = {
      {},                                           // no secret file
      {"--secret-file"},                            // missing value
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
    // back() on an empty vector is undefined, hence the separate text for the empty command line.
    EXPECT_TRUE(std::holds_alternative<SettingsError>(r)) << (args.empty() ? "(none)" : args.back());
  }
}

// A loopback demo measures 7 to 9 Gbit/s, and 10-gigabit Ethernet and Wi-Fi 7
// reach past 10,000 Mbit/s: the bound is 100,000, inclusive.
TEST(UploadRules, ThroughputBound) {
  const struct {
    const char* download;
    bool accepted;
  } cases[] = {{"0.0", true}, {"8816.37", true}, {"12000.5", true}, {"100000.0", true},
               {"100000.01", false}, {"-0.5", false}, {"1e300", false}};
  // The body comes from the client's own upload_body, and only the download number is swapped as
  // text. This joins both sides of the upload and lets a case spell its number exactly.
  for (const auto& c : cases) {
    ExportData d;
    // The first value is the download. It must stay 1, because the search text below expects it to
    // be written as 1.0.
    d.raw = {1, 21.5, 12.0, 1.75, 0.5};
    d.score = 84.3;
    std::string body = upload_body(d, CAMPUS_BUILDINGS.at(0));
    const std::string at = "\"download\": 1.0";
    // Stops here if the text is not found, since replace would throw on npos.
    ASSERT_NE(body.find(at), std::string::npos) << body;
    body.replace(body.find(at), at.size(), std::string("\"download\": ") + c.download);
    const auto got = parse_upload(body);
    EXPECT_EQ(std::holds_alternative<Measurement>(got), c.accepted) << c.download;
  }
}

}  // namespace
}  // namespace lumora::service
