// Who a request comes from: the address behind a trusted proxy, and the
// keyed, campus-grouped voter key.
#include <gtest/gtest.h>

#include "rules/client_identity.h"
#include "rules/rate_limit.h"
#include "rules/upload_budget.h"

namespace lumora::service {
namespace {

namespace ip = boost::asio::ip;

std::vector<Cidr> cidrs(std::initializer_list<const char*> list) {
  std::vector<Cidr> out;
  for (const char* s : list) out.push_back(parse_cidr(s).value());
  return out;
}

// Each proxy header gets the client it names, or the refusal: never the
// proxy's own address, which is a campus address when nginx runs on the
// same machine. `want` empty: refused.
TEST(ClientIdentity, XRealIpNamesOneAddressOrIsRefused) {
  const auto proxies = cidrs({"127.0.0.1", "::1", "10.1.0.0/16"});
  struct Case {
    const char* peer;
    std::string_view header;
    const char* want;
  };
  using namespace std::string_view_literals;
  const Case cases[] = {
      {"127.0.0.1", "203.0.113.9", "203.0.113.9"},  // bare IPv4
      {"::1", "2001:db8::5", "2001:db8::5"},        // bare IPv6
      {"127.0.0.1", "2001:DB8::A", "2001:db8::a"},
      {"10.1.200.3", " 198.51.100.7\t", "198.51.100.7"},  // blanks around it
      {"127.0.0.1", "::ffff:198.51.100.7", "198.51.100.7"},
      {"::ffff:127.0.0.1", "203.0.113.9", "203.0.113.9"},  // mapped peer still trusted
      {"127.0.0.1", "", "127.0.0.1"},                      // empty: the peer itself
      {"::1", "", "::1"},
      {"127.0.0.1", "   ", ""},                  // blanks only name nothing
      {"127.0.0.1", "127.0.0.9, 10.1.1.1", ""},  // a list
      {"127.0.0.1", "127.0.0.9,10.1.1.1", ""},
      {"127.0.0.1", "127.0.0.9 10.1.1.1", ""},
      {"127.0.0.1", "127.0.0.9:5555", ""},  // with a port
      {"127.0.0.1", "[2001:db8::5]", ""},   // brackets
      {"127.0.0.1", "[2001:db8::5]:443", ""},
      {"127.0.0.1", "fe80::1%eth0", ""},  // a zone
      {"127.0.0.1", "fe80::1%1", ""},
      {"127.0.0.1", "not-an-address", ""},  // garbage
      {"127.0.0.1", "1.2.3", ""},
      {"127.0.0.1", "256.1.1.1", ""},
      {"127.0.0.1", "2001:db8:::5", ""},
      {"127.0.0.1", "\xff", ""},
      {"127.0.0.1", "198.51.100.7\0junk"sv, ""},
      {"127.0.0.1", "unknown", ""},
      // Not a configured proxy: the header is not read at all.
      {"127.0.0.2", "203.0.113.9", "127.0.0.2"},
      {"10.2.0.1", "127.0.0.9:5555", "10.2.0.1"},
      {"::ffff:10.2.0.1", "garbage", "10.2.0.1"},
  };
  for (const auto& c : cases) {
    const auto got = client_address(ip::make_address(c.peer), c.header, proxies);
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(got) << c.peer << " / " << c.header << " gave " << got->to_string();
      EXPECT_EQ(got.failure().status, 400) << c.header;
      EXPECT_EQ(got.reason(), "X-Real-IP: must name one address") << c.header;
    } else {
      ASSERT_TRUE(got) << c.peer << " / " << c.header << ": " << got.reason();
      EXPECT_EQ(got->to_string(), c.want) << c.peer << " / " << c.header;
    }
  }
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

// The campus networks and identities of --campus-net values.
ClientGrouping grouping_of(const std::vector<std::string>& nets) {
  ClientGrouping g{{}, 56};
  for (const auto& n : nets) {
    const auto c = parse_campus_net(n);
    EXPECT_TRUE(c.ok()) << n << ": " << (c ? "" : c.reason());
    if (!c) continue;
    g.campus.push_back(c->net);
    g.identity.push_back(c->identity);
  }
  return g;
}

TEST(CampusNet, IdentityWithinTheNetworkAndTheAddressLength) {
  const struct {
    const char* text;
    unsigned identity;    // 0: refused
    const char* message;  // part of the refusal
  } cases[] = {
      {"fd00::/48", 128, ""},
      {"10.0.0.0/8", 32, ""},
      {"fd00::/48,identity=64", 64, ""},
      {"fd00::/48,identity=48", 48, ""},  // the whole network one client
      {"fd00::/48,identity=128", 128, ""},
      {"10.0.0.0/8,identity=24", 24, ""},
      {"::/0,identity=0", 0, ""},
      {"fd00::/48,identity=47", 0, "from 48 (the network's own prefix) to 128; received 47"},
      {"fd00::/48,identity=129", 0, "from 48"},
      {"10.0.0.0/8,identity=33", 0, "from 8 (the network's own prefix) to 32; received 33"},
      {"10.0.0.0/8,identity=", 0, "identity must be"},
      {"10.0.0.0/8,identity=2x", 0, "identity must be"},
      {"10.0.0.0/8,identity=-1", 0, "identity must be"},
      {"10.0.0.0/8,id=24", 0, "only identity=N"},
      {"10.0.0.0/8,", 0, "only identity=N"},
      {"10.0.0.0/8,11.0.0.0/8", 0, "only identity=N"},  // one network each
      {"10.0.0.0/33,identity=24", 0, "bad prefix length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_campus_net(c.text);
    if (*c.message == '\0') {
      ASSERT_TRUE(got.ok()) << got.reason();
      EXPECT_EQ(got->identity, c.identity);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_NE(got.reason().find(c.message), std::string::npos) << got.reason();
    }
  }
}

// One device with many addresses: under an identity prefix every address in
// it is one client, to the voter key and so to every limit keyed by it (the
// vote caps, the upload budget, the rate limit, the login brake); without
// one every address is its own client, as before. The most specific network
// speaks.
TEST(VoterKey, TheIdentityPrefixGroupsAddressesForEveryLimit) {
  const std::string secret = "0123456789abcdef0123";
  const std::vector<std::string> none;  // the default campus networks
  const std::vector<std::string> v6_64 = {"fd00::/16,identity=64"};
  const std::vector<std::string> nested = {"10.0.0.0/8,identity=24", "10.9.0.0/16"};
  const struct {
    std::vector<std::string> nets;
    const char *a, *b;
    unsigned prefix;  // identity_prefix of a
    bool same;
  } cases[] = {
      {none, "fd00:0:0:1::1", "fd00:0:0:1::2", 128, false},
      {none, "127.0.0.2", "127.0.0.3", 32, false},
      {v6_64, "fd00:0:0:1::1", "fd00:0:0:1:aaaa::2", 64, true},  // one SLAAC /64
      {v6_64, "fd00:0:0:1::1", "fd00:0:0:2::1", 64, false},      // the next /64
      {v6_64, "2001:db8:0:1::1", "2001:db8:0:1::2", 56, true},   // outside: the outside /56
      {v6_64, "10.0.0.1", "10.0.0.2", 32, false},                // not a campus network now
      {nested, "10.1.2.3", "10.1.2.200", 24, true},
      {nested, "10.1.2.3", "10.1.3.3", 24, false},
      {nested, "10.9.2.3", "10.9.2.4", 32, false},  // the /16 inside keeps one address one client
      {nested, "::ffff:10.1.2.3", "10.1.2.9", 24, true},
      {{"127.0.0.0/8,identity=8"}, "127.0.0.2", "127.0.0.4", 8, true},
      {{"::/0,identity=0"}, "fd00::1", "2001:db8::1", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const ClientGrouping g =
        c.nets.empty() ? ClientGrouping{default_campus_networks(), 56} : grouping_of(c.nets);
    const auto a = ip::make_address(c.a), b = ip::make_address(c.b);
    EXPECT_EQ(identity_prefix(a, g), c.prefix);
    const std::string ka = voter_key(secret, a, g), kb = voter_key(secret, b, g);
    EXPECT_EQ(ka == kb, c.same);
    // The limits kept in memory, each given the one key: a's use is b's.
    auto limiter = make_rate_limiter(1, 1);
    const auto now = std::chrono::steady_clock::now();
    ASSERT_EQ(rate_take(*limiter, ka, now), 0);
    EXPECT_EQ(rate_take(*limiter, kb, now) > 0, c.same);
    auto budget = make_upload_budget(1);
    ASSERT_EQ(budget_take(*budget, ka, 1'700'000'000'000), 0);
    EXPECT_EQ(budget_take(*budget, kb, 1'700'000'000'000) > 0, c.same);
  }
  // A campus IPv4 address alone keeps the key it had before identities.
  ClientGrouping g = grouping_of({"127.0.0.0/8"});
  EXPECT_EQ(voter_key("key-key-key-key!", ip::make_address("127.0.0.1"), g),
            "30bf361ee24ad84b8014b3cb8102450c06c6d11a955214c409c888f7833a2447");
  // identity=128 is the default, so the same key as without it.
  EXPECT_EQ(voter_key(secret, ip::make_address("fd00::1"), grouping_of({"fd00::/8,identity=128"})),
            voter_key(secret, ip::make_address("fd00::1"), grouping_of({"fd00::/8"})));
}

// The network-prefix ceiling's key: one per IPv6 /64 or IPv4 /24, whatever
// the campus networks, and never a client's voter key.
TEST(PrefixKey, OnePerSlash64OrSlash24) {
  const std::string secret = "0123456789abcdef0123";
  auto key = [&](const char* a) { return prefix_key(secret, ip::make_address(a)); };
  const struct {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"fd00:0:0:1::1", "fd00:0:0:1:ffff:ffff:ffff:ffff", true},
      {"fd00:0:0:1::1", "fd00:0:0:2::1", false},
      {"10.1.2.3", "10.1.2.254", true},
      {"10.1.2.3", "10.1.3.3", false},
      {"::ffff:10.1.2.3", "10.1.2.4", true},
      {"0.0.0.1", "::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " vs " << c.b;
  const ClientGrouping g{default_campus_networks(), 56};
  EXPECT_NE(key("10.1.2.3"), voter_key(secret, ip::make_address("10.1.2.3"), g));
  EXPECT_NE(key("fd00::1"), voter_key(secret, ip::make_address("fd00::1"), g));
  EXPECT_EQ(key("10.1.2.3").size(), 64u);
}

TEST(VoterKey, RunClientTagIsKeyedAndDiffersPerAccessPoint) {
  const std::string secret = "key-key-key-key!";
  const std::string tag = run_client_tag(secret, "abc", "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(tag.size(), 32u);
  EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
  EXPECT_EQ(run_client_tag(secret, "abc", "aa:bb:cc:dd:ee:ff"), tag);
  // Another access point, another client, another service: another tag; and
  // none is the vote's pseudonym or a prefix of it.
  EXPECT_NE(run_client_tag(secret, "abc", "aa:bb:cc:dd:ee:fe"), tag);
  EXPECT_NE(run_client_tag(secret, "abd", "aa:bb:cc:dd:ee:ff"), tag);
  EXPECT_NE(run_client_tag("another-secret-key", "abc", "aa:bb:cc:dd:ee:ff"), tag);
  EXPECT_NE(vote_pseudonym("abc", "aa:bb:cc:dd:ee:ff").substr(0, 32), tag);
}

}  // namespace
}  // namespace lumora::service
