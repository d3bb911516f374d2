// The kept statistics' stored buckets, byte for byte: a run counted today
// fills the same buckets with the same bytes as the buckets already stored
// by the service before, and those buckets read back and are written again
// unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "store/rollup.h"

namespace lumora::service {
namespace {

struct StoredBucket {
  int kind, grain;
  std::int64_t start_ms;
  const char* a;
  const char* b;
  const char* hex;  // the blob as the service stored it
};

std::string hex_of(const std::string& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(DIGITS[c >> 4]);
    out.push_back(DIGITS[c & 15]);
  }
  return out;
}

std::string bytes_of(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Two runs at the library (the second without score, download, standard,
// upload latency under load or signal) and one at a hall forty days later
// without a relative score or a standard; every kind of bucket, every part.
RollupDelta counted_runs() {
  RunRow r;
  r.location = "Library";
  r.received_at = 1710158400000;
  r.score = 72.4;
  r.score_adjusted = 80.1;
  r.download = 312.5;
  r.upload = 41.25;
  r.latency = 18.5;
  r.bssid = "00:11:22:33:44:55";
  r.device_wifi_standard = "Wi-Fi 6";
  r.download_latency_loaded = 180.5;
  r.upload_latency_loaded = 95;
  r.signal = 66;
  RollupDelta d;
  add_run(d, r, +1);
  r.score = 0;
  r.download = 0;
  r.device_wifi_standard.reset();
  r.upload_latency_loaded.reset();
  r.signal.reset();
  add_run(d, r, +1);
  RunRow q;
  q.location = "Hall";
  q.received_at = 1710158400000 + 86400000LL * 40;
  q.score = 55.5;
  q.download = 1.5;
  q.upload = 2.5;
  q.latency = 30;
  q.bssid = "00:11:22:33:44:66";
  q.download_latency_loaded = 20;
  q.upload_latency_loaded = 30;
  q.signal = 100;
  add_run(d, q, +1);
  return d;
}

TEST(RollupBlob, RunsFillTheBucketsWithTheBytesStoredBefore) {
  // (An access point's buckets end in what its verdict reads, since the
  // schema that counted them again.)
  const StoredBucket stored[] = {
      {0, 0, 1710158400000, "Library", "", "01040001020002d40502"},
      {0, 0, 1713614400000, "Hall", "", "0102000101ab0402"},
      {0, 1, 1710115200000, "Library", "",
       "010480a892d6c563fd07020002d40502020002ea240201ca1e0401e61c04020757692d466920360207756e6b6e6f776e0201e"
       "6230401e3220201e61c04014202"},
      {0, 1, 1713571200000, "Hall", "",
       "010280a885b6df63fd0701ab040201bf150201a3160201d91d020107756e6b6e6f776e0201f51c0201d91d0201d91d0201640"
       "2"},
      {0, 2, 1709251200000, "Library", "",
       "010480a892d6c563fd07020002d40502020002ea240201ca1e0401e61c04020757692d466920360207756e6b6e6f776e0201e"
       "6230401e3220201e61c04014202"},
      {0, 2, 1711929600000, "Hall", "",
       "010280a885b6df63fd0701ab040201bf150201a3160201d91d020107756e6b6e6f776e0201f51c0201d91d0201d91d0201640"
       "2"},
      {0, 3, 1709251200000, "Library", "144", "01040001020002d40502"},
      {0, 3, 1711929600000, "Hall", "624", "0102000101ab0402"},
      {1, 0, 1710158400000, "", "", "01040003020002d4050201a10604"},
      {1, 0, 1713614400000, "", "", "0102000301ab040201ab0402"},
      {1, 1, 1710115200000, "", "", "010400c303020002d4050201a1060401e6230401e3220201e61c04"},
      {1, 1, 1713571200000, "", "", "010200c30301ab040201ab040201f51c0201d91d0201d91d02"},
      {1, 2, 1709251200000, "", "", "010400c303020002d4050201a1060401e6230401e3220201e61c04"},
      {1, 2, 1711929600000, "", "", "010200c30301ab040201ab040201f51c0201d91d0201d91d02"},
      {2, 1, 1710115200000, "Wi-Fi 6", "", "0102000301d4050201a10602"},
      {2, 1, 1710115200000, "unknown", "", "0102000301000201a10602"},
      {2, 1, 1713571200000, "unknown", "", "0102000301ab040201ab0402"},
      {2, 2, 1709251200000, "Wi-Fi 6", "", "0102000301d4050201a10602"},
      {2, 2, 1709251200000, "unknown", "", "0102000301000201a10602"},
      {2, 2, 1711929600000, "unknown", "", "0102000301ab040201ab0402"},
      {3, 1, 1710115200000, "Library", "00:11:22:33:44:55",
       "010480a892d6c563c187808080401901d40402020002ea240201d3230400000000000000000200000100080130020002d405"
       "02050130016a04020002d4050201e6230401e3220201e61c04014202"},
      {3, 1, 1713571200000, "Hall", "00:11:22:33:44:66",
       "010280a885b6df63c187808080401601a0060201bf15020100020000000000000000000000010006013001ab040205013001"
       "000201ab040201f51c0201d91d0201d91d02016402"},
      {3, 2, 1709251200000, "Library", "00:11:22:33:44:55",
       "010480a892d6c563c187808080401901d40402020002ea240201d3230400000000000000000200000100080130020002d405"
       "02050130016a04020002d4050201e6230401e3220201e61c04014202"},
      {3, 2, 1711929600000, "Hall", "00:11:22:33:44:66",
       "010280a885b6df63c187808080401601a0060201bf15020100020000000000000000000000010006013001ab040205013001"
       "000201ab040201f51c0201d91d0201d91d02016402"},
      // An access point's year: what its verdict reads (not the hours'
      // scores), no histograms.
      {3, 4, 1704067200000, "Hall", "00:11:22:33:44:66",
       "0102008080808080401601a0060201bf1502010002000000000000000000000001000100050130010002"},
      {3, 4, 1704067200000, "Library", "00:11:22:33:44:55",
       "0104008080808080401901d40402020002ea240201d32304000000000000000002000001000100050130016a04"}};
  const RollupDelta d = counted_runs();
  ASSERT_EQ(d.size(), std::size(stored));
  auto it = d.begin();
  for (const auto& want : stored) {
    const RollupKey key{want.kind, want.grain, want.start_ms, want.a, want.b};
    SCOPED_TRACE("bucket kind " + std::to_string(want.kind) + " grain " + std::to_string(want.grain) + " " +
                 want.a + " " + want.b);
    ASSERT_EQ(it->first, key);
    EXPECT_EQ(hex_of(encode_summary(it->second)), want.hex);
    // Read back and written again: the same bytes.
    RunSummary back;
    ASSERT_TRUE(decode_summary(bytes_of(want.hex), back));
    EXPECT_EQ(hex_of(encode_summary(back)), want.hex);
    ++it;
  }
}

// An access point's bucket stored before the link's figures were kept reads
// with their histograms empty, and its figures as before; a run that has
// them, counted into it, is read back through the new slots alone.
TEST(RollupBlob, ABucketStoredBeforeTheLinkFiguresReadsWithThemEmpty) {
  const char* before = "010480a892d6c563c107020002d4050201e6230401e3220201e61c04014202";
  RunSummary s;
  ASSERT_TRUE(decode_summary(bytes_of(before), s));
  EXPECT_EQ(s.runs, 2);
  for (const char* name : {"signal_dbm", "frequency_mhz", "channel_width_mhz", "rx_rate_mbps"}) {
    SCOPED_TRACE(name);
    const RunMember& m = RUN_MEMBERS[run_member_index(name)];
    ASSERT_GE(m.slot, IDLE_SLOT + 1) << "a new histogram takes a new slot";
    EXPECT_EQ(kept_bins(s, name).total, 0);
    EXPECT_EQ(kept_figure(s, m), std::nullopt);
  }
  EXPECT_EQ(kept_figure(s, RUN_MEMBERS[run_member_index("signal")]), 66);

  RunRow r;
  r.location = "Library";
  r.received_at = 1710158400000;
  r.bssid = "00:11:22:33:44:55";
  r.signal_dbm = -61;
  r.frequency_mhz = 5180;
  r.channel_width_mhz = 80;
  r.rx_rate_mbps = 866.7;
  const auto key = rollup_key(RollupKind::access_point, Grain::month, r);
  ASSERT_TRUE(key);
  count_run(s, r, RollupKind::access_point, Grain::month, +1);
  RunSummary back;
  ASSERT_TRUE(decode_summary(encode_summary(s), back));
  EXPECT_EQ(back.runs, 3);
  EXPECT_EQ(kept_figure(back, RUN_MEMBERS[run_member_index("signal_dbm")]), -61);
  EXPECT_EQ(kept_figure(back, RUN_MEMBERS[run_member_index("frequency_mhz")]), 1);  // 5 GHz
  EXPECT_EQ(kept_figure(back, RUN_MEMBERS[run_member_index("channel_width_mhz")]), 80);
  EXPECT_EQ(kept_figure(back, RUN_MEMBERS[run_member_index("rx_rate_mbps")]), 867);
  // Taken out again, the bucket is the one stored before, byte for byte.
  count_run(back, r, RollupKind::access_point, Grain::month, -1);
  EXPECT_EQ(hex_of(encode_summary(back)), before);
}

// The most common value of a band or width: a frequency outside every band
// is not counted, and of values as common as each other the lowest is read.
TEST(RollupBlob, MostCommonBandAndWidth) {
  const RunMember& band = RUN_MEMBERS[run_member_index("frequency_mhz")];
  const RunMember& width = RUN_MEMBERS[run_member_index("channel_width_mhz")];
  struct Case {
    std::vector<double> frequencies, widths;
    std::optional<double> band, width;
  };
  const Case cases[] = {
      {{}, {}, std::nullopt, std::nullopt},
      {{3000}, {}, std::nullopt, std::nullopt},
      {{2412, 5180, 5955, 6415}, {160, 20, 160}, 2, 160},
      {{5500, 2437}, {320, 40}, 0, 40},
      {{7125, 5924, 5925, 2500, 2400}, {20}, 0, 20},
  };
  for (const auto& c : cases) {
    RunSummary s;
    RunRow r;
    r.bssid = "00:11:22:33:44:55";
    for (double f : c.frequencies) {
      r.frequency_mhz = f;
      count_run(s, r, RollupKind::access_point, Grain::day, +1);
    }
    r.frequency_mhz.reset();
    for (double w : c.widths) {
      r.channel_width_mhz = w;
      count_run(s, r, RollupKind::access_point, Grain::day, +1);
    }
    EXPECT_EQ(kept_figure(s, band), c.band);
    EXPECT_EQ(kept_figure(s, width), c.width);
  }
}

// Two clients' runs at an access point, in two quarter hours, with rises.
RunSummary two_clients_bucket() {
  RunSummary s;
  RunRow r;
  r.location = "Library";
  r.bssid = "00:11:22:33:44:55";
  r.latency = 10;
  r.download_latency_loaded = 130;
  r.download = 80;
  r.score = 70;
  const struct {
    const char* tag;
    std::int64_t at;
  } runs[] = {{"a1", 1710158400000}, {"b2", 1710158400000 + QUARTER_MS}, {"a1", 1710158400000 + 60000}};
  for (const auto& x : runs) {
    r.client_tag = x.tag;
    r.received_at = x.at;
    count_run(s, r, RollupKind::access_point, Grain::day, +1);
  }
  return s;
}

// Each part of an access point's figures read alone holds what it held in
// the whole bucket; the parts not asked for stay empty.
TEST(RollupBlob, AnAccessPointsPartsReadAlone) {
  const RunSummary whole = two_clients_bucket();
  const std::string blob = encode_summary(whole);
  struct Case {
    const char* what;
    unsigned parts;
  };
  for (const Case& c : {Case{"none", 0u}, Case{"figures", LINK_FIGURES}, Case{"clients", LINK_CLIENTS},
                        Case{"hours' scores", LINK_QUARTER_SCORES}, Case{"hours' rises", LINK_QUARTER_RISES},
                        Case{"all but the scores", LINK_ALL & ~LINK_QUARTER_SCORES}}) {
    SCOPED_TRACE(c.what);
    RunSummary s;
    ASSERT_TRUE(decode_summary(blob, s, 1, c.parts));
    EXPECT_EQ(s.runs, 3);
    EXPECT_EQ(s.link.rise.total, c.parts & LINK_FIGURES ? 3 : 0);
    EXPECT_EQ(s.link.clients, c.parts & LINK_CLIENTS ? whole.link.clients : ClientCounts{});
    EXPECT_EQ(s.link.quarter_scores.size(), c.parts & LINK_QUARTER_SCORES ? 2u : 0u);
    EXPECT_EQ(s.link.quarter_rises.size(), c.parts & LINK_QUARTER_RISES ? 2u : 0u);
  }
}

// Clients merge by id across buckets, and a client whose runs are all taken
// away is no longer counted.
TEST(RollupBlob, ClientsMergeByIdAndLeaveWhenTheirRunsDo) {
  const RunSummary s = two_clients_bucket();
  ASSERT_EQ(s.link.clients.size(), 2u);
  RunSummary both;
  ASSERT_TRUE(decode_summary(encode_summary(s), both));
  ASSERT_TRUE(decode_summary(encode_summary(s), both));
  ASSERT_EQ(both.link.clients.size(), 2u);
  for (const auto& [id, n] : both.link.clients)
    EXPECT_EQ(n, id == client_id("a1") ? 4 : 2);
  RunRow r;
  r.location = "Library";
  r.bssid = "00:11:22:33:44:55";
  r.client_tag = "b2";
  r.received_at = 1710158400000;
  RunSummary gone = s;
  count_run(gone, r, RollupKind::access_point, Grain::day, -1);
  ASSERT_EQ(gone.link.clients.size(), 1u);
  EXPECT_EQ(gone.link.clients[0], (std::pair<std::uint64_t, std::int64_t>{client_id("a1"), 2}));
}

// Buckets' quarter hours merge into one list in order, each quarter once,
// whichever quarters each bucket holds.
TEST(RollupBlob, QuarterHoursOfManyBucketsMergeInOrder) {
  RunRow r;
  r.location = "Library";
  r.bssid = "00:11:22:33:44:55";
  r.score = 70;
  const std::int64_t day = 1710115200000;  // 00:00 UTC
  auto bucket = [&](std::initializer_list<int> quarters) {
    RunSummary s;
    for (int q : quarters) {
      r.received_at = day + q * QUARTER_MS;
      count_run(s, r, RollupKind::access_point, Grain::day, +1);
    }
    return encode_summary(s);
  };
  RunSummary merged;
  for (const std::string& blob : {bucket({40}), bucket({5, 90}), bucket({0, 40, 95}), bucket({5})})
    ASSERT_TRUE(decode_summary(blob, merged));
  std::vector<std::pair<int, std::int64_t>> got;
  for (const auto& [q, b] : merged.link.quarter_scores) got.emplace_back(q, b.total);
  EXPECT_EQ(got, (std::vector<std::pair<int, std::int64_t>>{{0, 1}, {5, 2}, {40, 2}, {90, 1}, {95, 1}}));
}

// A bucket of the layout before is refused by name, and so is one whose
// part claims more bytes than the blob holds.
TEST(RollupBlob, AnEarlierOrCutAccessPointLayoutIsRefused) {
  RunSummary s;
  const auto earlier = decode_summary(
      bytes_of("010480a892d6c563c18780808020020002d4050201e6230401e3220201e61c0401420201d40402020002ea240201d32304"
               "000000000000020000000130020002d40502013001d32304"),
      s);
  ASSERT_FALSE(earlier);
  EXPECT_NE(earlier.reason().find("earlier layout"), std::string::npos) << earlier.reason();
  const std::string blob = encode_summary(two_clients_bucket());
  for (std::size_t cut = blob.size() - 1; cut > blob.size() - 40; --cut) {
    RunSummary t;
    EXPECT_FALSE(decode_summary(blob.substr(0, cut), t)) << "cut at " << cut;
  }
}

// An hour's rise to two digits (whole milliseconds under 10), read back
// within 5 %.
TEST(RollupBlob, HourRisesKeepTwoDigits) {
  const std::pair<double, double> cases[] = {{0, 0},       {0.4, 0},     {3.4, 3},     {9.4, 9},
                                             {9.6, 10},    {10, 10},     {12.4, 12},   {99.4, 99},
                                             {99.6, 100},  {104, 100},   {105, 110},   {996, 1000},
                                             {1234, 1200}, {-5, 0},      {5e6, 99000}, {std::nan(""), 0}};
  std::int32_t last = -1;
  for (const auto& [ms, back] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(hour_rise_of_bin(hour_rise_bin(ms)), back);
  }
  for (double ms = 0; ms < 100000; ms = ms * 1.01 + 0.1) {
    const std::int32_t b = hour_rise_bin(ms);
    ASSERT_GE(b, last) << ms;
    last = b;
    if (ms >= 10 && ms <= 99000) {
      ASSERT_NEAR(hour_rise_of_bin(b), ms, 0.05 * ms) << ms;
    }
  }
}

}  // namespace
}  // namespace lumora::service
