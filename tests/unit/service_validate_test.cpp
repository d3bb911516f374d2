// The upload and vote rules: BSSID shapes, Content-Type, percent-decoding
// and the bounds of an upload.
#include <gtest/gtest.h>

#include "buildings_data.h"
#include "upload.h"
#include "rules/validate.h"

namespace lumora::service {
namespace {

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
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.failure().reason;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.failure().status, 422) << c.in;
      EXPECT_EQ(r.failure().field, "bssid") << c.in;
      const auto& msg = r.reason();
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
  EXPECT_EQ(percent_decode("aa%3Abb%3acc:dd:ee:ff"), "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(percent_decode(""), "");
  for (const char* bad : {"aa%3", "aa%", "aa%zz", "%g0"}) EXPECT_EQ(percent_decode(bad), std::nullopt) << bad;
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
    EXPECT_EQ(got.ok(), c.accepted) << c.download;
    if (!got) {
      EXPECT_EQ(got.failure().field, "download") << got.reason();
    }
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
    ASSERT_TRUE(got.ok()) << got.failure().reason;
    const auto& m = *got;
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
  ASSERT_TRUE(got.ok()) << got.failure().reason;
  const auto& m = *got;
  EXPECT_FALSE(m.download_latency_loaded || m.upload_latency_loaded || m.upload_latency_source || m.signal);
}

// A member named twice is refused wherever it sits, naming its path: the
// parser alone would keep the last copy, so "score":1e9,"score":80 passed
// the check as 80. The same name in different objects is fine.
TEST(UploadRules, AMemberNamedTwiceIsRefusedAtAnyDepth) {
  ExportData d;
  d.raw = {87.25, 21.5, 12.0, 1.75, 0.5};
  d.score = 80;
  const std::string good = upload_body(d, CAMPUS_BUILDINGS.at(0));
  ASSERT_TRUE(parse_upload(good).ok());
  // `good` with text put in just after its opening brace.
  auto with = [&](const std::string& members) {
    return "{" + members + "," + good.substr(good.find('{') + 1);
  };
  const struct {
    const char* name;
    std::string body;
    const char* field;  // nullptr: accepted
  } cases[] = {
      {"a second score", with(R"("score": 1e9)"), "score"},
      {"the same value twice", with(R"("ssid": "Net")"), "ssid"},
      {"null beside a value", with(R"("bssid": null)"), "bssid"},
      {"an unknown member twice", with(R"("extra": 1, "extra": 2)"), "extra"},
      {"inside a nested object", with(R"("extra": {"a": 1, "b": {"c": 1, "c": 2}})"), "extra.b.c"},
      {"inside an array's object", with(R"("list": [1, {"n": 1}, {"n": 1, "n": 2}])"), "list[2].n"},
      {"inside nested arrays", with(R"("list": [[], [[{"n": 1, "n": 2}]]])"), "list[1][0][0].n"},
      {"the empty name", with(R"("": 1, "": 2)"), "\"\""},
      {"a control character in the name", with(R"("a\u0007b": 1, "a\u0007b": 2)"), "a?b"},
      {"one name in sibling objects", with(R"("extra": [{"n": 1}, {"n": 2}], "more": {"n": 3})"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_upload(c.body);
    if (!c.field) {
      EXPECT_TRUE(got.ok()) << got.failure().reason;
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.failure().status, 422);
    EXPECT_EQ(got.failure().field, c.field);
    EXPECT_EQ(got.reason(), std::string(c.field) + ": must appear once; received it more than once");
  }
  // A vote is held to the same rule.
  const std::string vote = R"({"bssid": "aa:bb:cc:dd:ee:ff", "building": ")" + CAMPUS_BUILDINGS.at(0) + "\"";
  ASSERT_TRUE(parse_vote(vote + "}").ok());
  const auto twice = parse_vote(vote + R"(, "bssid": "aa:bb:cc:dd:ee:01"})");
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.reason(), "bssid: must appear once; received it more than once");
  // Broken JSON is still a 400 first.
  EXPECT_EQ(parse_upload(R"({"score": 1, "score": )").failure().status, 400);
}

}  // namespace
}  // namespace lumora::service
