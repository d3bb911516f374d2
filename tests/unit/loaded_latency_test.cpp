// Latency under load: the sample rule on made-up series and on recorded
// ndt7 tests, the round trip a Measurement carries, and whose round trips
// each direction uses.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ndt7/loaded_latency.h"
#include "ndt7/ndt7_client.h"
#include "ndt7/ndt7_protocol.h"
#include "ndt7_stream.h"
#include "result_text.h"

namespace lumora {
namespace {

// n samples every `step_us` from `from_us`, the round trips given in ms.
std::vector<RttSample> series(std::int64_t from_us, std::int64_t step_us, const std::vector<double>& ms) {
  std::vector<RttSample> out;
  for (std::size_t i = 0; i < ms.size(); ++i) {
    out.push_back({from_us + static_cast<std::int64_t>(i) * step_us, std::llround(ms[i] * 1000)});
  }
  return out;
}

std::vector<RttSample> joined(std::vector<RttSample> a, const std::vector<RttSample>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct RuleCase {
  const char* what;
  std::vector<RttSample> samples;
  double idle_ms;
  // The figures, or a piece of the reason there are none.
  double median_ms, p90_ms, increase_ms;
  std::size_t count;
  const char* reason;
};

void check(const RuleCase& c) {
  const Result<LoadedLatency> got = loaded_latency(c.samples, c.idle_ms);
  if (c.reason != nullptr) {
    ASSERT_FALSE(got) << c.what << ": measured " << got->median_ms;
    EXPECT_NE(got.reason().find(c.reason), std::string::npos) << c.what << ": " << got.reason();
    return;
  }
  ASSERT_TRUE(got) << c.what << ": " << got.reason();
  EXPECT_NEAR(got->median_ms, c.median_ms, 1e-9) << c.what;
  EXPECT_NEAR(got->p90_ms, c.p90_ms, 1e-9) << c.what;
  EXPECT_NEAR(got->increase_ms, c.increase_ms, 1e-9) << c.what;
  EXPECT_EQ(got->samples, c.count) << c.what;
}

TEST(LoadedLatencyRule, MadeUpSeries) {
  const std::vector<double> one_to_ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const RuleCase cases[] = {
      {"ten samples: the median between the middle two, p90 between the 9th and 10th",
       series(1'000'000, 250'000, one_to_ten), 2.0, 5.5, 9.1, 3.5, 10, nullptr},
      {"order does not matter", series(1'000'000, 250'000, {10, 1, 9, 2, 8, 3, 7, 4, 6, 5}), 2.0, 5.5, 9.1,
       3.5, 10, nullptr},
      {"an odd count's median is its middle sample",
       series(1'500'000, 250'000, {4, 4, 4, 4, 4, 50, 60, 70, 80, 90, 100}), 4.0, 50, 90, 46, 11, nullptr},
      {"slow start's round trips are dropped, however large",
       joined(series(0, 250'000, {300, 300, 300, 300}), series(1'000'000, 250'000, one_to_ten)), 2.0, 5.5,
       9.1, 3.5, 10, nullptr},
      {"a sample at exactly one second counts, one a microsecond before does not",
       joined(series(999'999, 1, {1000}), series(1'000'000, 100'000, one_to_ten)), 0.0, 5.5, 9.1, 5.5, 10,
       nullptr},
      {"a median below the idle latency is a negative increase", series(2'000'000, 250'000, one_to_ten), 7.5,
       5.5, 9.1, -2.0, 10, nullptr},
      {"microseconds are kept, not rounded to ms",
       series(1'000'000, 250'000, {0.041, 0.043, 0.045, 0.047, 0.049, 0.051, 0.053, 0.055, 0.057, 0.059}),
       0.03, 0.05, 0.0572, 0.02, 10, nullptr},
      {"nine left after the first second",
       joined(series(0, 100'000, one_to_ten), series(1'000'000, 250'000, {1, 2, 3, 4, 5, 6, 7, 8, 9})), 2.0,
       0, 0, 0, 0, "9 round-trip samples after the first second of the transfer (19 in all); at least 10"},
      {"a sample without a round trip is not one",
       joined(series(1'000'000, 250'000, {1, 2, 3, 4, 5, 6, 7, 8, 9}), series(4'000'000, 1, {0})), 2.0, 0, 0,
       0, 0, "9 round-trip samples"},
      {"no samples at all",
       {},
       2.0,
       0,
       0,
       0,
       0,
       "0 round-trip samples after the first second of the transfer (0 in all)"},
  };
  for (const RuleCase& c : cases) check(c);
}

// Recorded ndt7 tests against the project's own ndt7 server over a veth
// link shaped with tbf (tests/fixtures/ndt7/README.md): the figures of
// each, the round trips read as the transport reads them and picked as the
// client picks them. Idle latencies are the tests' own MinRTT.
TEST(LoadedLatencyRule, RecordedNdt7Tests) {
  struct Case {
    const char* what;
    const char* fixture;
    bool download;
    bool server_only;  // the upload as a transport without a socket sees it
    int lines;         // messages read; -1 all, fewer for a shorter test
    RttSource source;
    double idle_ms;
    double median_ms, p90_ms, increase_ms;
    std::size_t count;
    const char* reason;
  };
  const Case cases[] = {
      {"20 Mbit/s download, 10 s: slow start's 90-100 ms overshoot is dropped", "ndt7/download_20mbit.jsonl",
       true, false, -1, RttSource::Server, 0.01, 14.99, 17.718, 14.98, 22, nullptr},
      {"the same download cut at two seconds", "ndt7/download_20mbit.jsonl", true, false, 8,
       RttSource::Server, 0.01, 0, 0, 0, 0,
       "5 round-trip samples after the first second of the transfer (8 in all); at least 10"},
      {"4 Mbit/s download: a slow link sends few messages, exactly ten count", "ndt7/download_4mbit.jsonl",
       true, false, -1, RttSource::Server, 0.016, 54.912, 258.3877, 54.896, 10, nullptr},
      {"the same without its last message", "ndt7/download_4mbit.jsonl", true, false, 10, RttSource::Server,
       0.016, 0, 0, 0, 0, "9 round-trip samples after the first second of the transfer (10 in all)"},
      {"5 Mbit/s upload, the client's own socket", "ndt7/upload_5mbit.jsonl", false, false, -1,
       RttSource::Client, 0.026, 43.388, 47.0525, 43.362, 36, nullptr},
      {"the same upload as the server saw it", "ndt7/upload_5mbit.jsonl", false, true, -1, RttSource::Server,
       0.026, 46.5575, 61.1595, 46.5315, 36, nullptr},
      {"the upload cut at a second and a half", "ndt7/upload_5mbit.jsonl", false, false, 12,
       RttSource::Client, 0.026, 0, 0, 0, 0,
       "3 round-trip samples after the first second of the transfer (6 in all)"},
  };
  for (const Case& c : cases) {
    Ndt7Transfer t = testing::recorded_transfer(c.fixture, c.lines);
    if (c.server_only) t.client_rtt.clear();
    const RttSeries picked = load_round_trips(t, c.download);
    EXPECT_EQ(picked.source, c.source) << c.what;
    check({c.what, picked.samples, c.idle_ms, c.median_ms, c.p90_ms, c.increase_ms, c.count, c.reason});
  }
}

TEST(Ndt7Measurement, RoundTripAtItsElapsedTime) {
  struct Case {
    const char* what;
    const char* message;
    std::optional<std::int64_t> elapsed_us, rtt_us;
  };
  const Case cases[] = {
      {"TCPInfo's own elapsed time first",
       R"({"AppInfo":{"ElapsedTime":2501183},"TCPInfo":{"RTT":10432,"ElapsedTime":2501245},"Origin":"server"})",
       2501245, 10432},
      {"AppInfo's elapsed time when TCPInfo has none",
       R"({"AppInfo":{"ElapsedTime":750000},"TCPInfo":{"RTT":20000}})", 750000, 20000},
      {"no RTT", R"({"AppInfo":{"ElapsedTime":750000},"TCPInfo":{"MinRTT":20000}})", std::nullopt,
       std::nullopt},
      {"an RTT of zero is none yet", R"({"TCPInfo":{"RTT":0,"ElapsedTime":1}})", std::nullopt, std::nullopt},
      {"no elapsed time", R"({"TCPInfo":{"RTT":20000}})", std::nullopt, std::nullopt},
      {"no TCPInfo (a client's message without it)",
       R"({"AppInfo":{"ElapsedTime":1,"NumBytes":2},"Origin":"client"})", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ndt7::Measurement> m = ndt7::parse_measurement(c.message);
    ASSERT_TRUE(m) << c.what;
    const std::optional<RttSample> s = ndt7::rtt_sample(*m);
    ASSERT_EQ(s.has_value(), c.rtt_us.has_value()) << c.what;
    if (!s) continue;
    EXPECT_EQ(s->elapsed_us, *c.elapsed_us) << c.what;
    EXPECT_EQ(s->rtt_us, *c.rtt_us) << c.what;
  }
}

// The sender's view: the server's in the download; in the upload the
// client's own socket's where the transport could read it (Linux, macOS),
// the server's where it could not (WinHTTP).
TEST(Ndt7LoadRoundTrips, EachDirectionAsksItsSender) {
  const std::vector<RttSample> client = {{1'000'000, 5000}}, server = {{1'000'000, 7000}};
  struct Case {
    const char* what;
    bool download;
    std::vector<RttSample> client_rtt, server_rtt;
    RttSource source;
    std::int64_t first_rtt_us;
  };
  const Case cases[] = {
      {"download: the server's", true, {}, server, RttSource::Server, 7000},
      {"download: never the receiving client's", true, client, server, RttSource::Server, 7000},
      {"download without server figures", true, client, {}, RttSource::None, 0},
      {"upload: the client's own socket", false, client, server, RttSource::Client, 5000},
      {"upload without a socket to read: the server's", false, {}, server, RttSource::Server, 7000},
      {"upload with neither", false, {}, {}, RttSource::None, 0},
  };
  for (const Case& c : cases) {
    Ndt7Transfer t;
    t.client_rtt = c.client_rtt;
    t.server_rtt = c.server_rtt;
    const RttSeries got = load_round_trips(t, c.download);
    EXPECT_EQ(got.source, c.source) << c.what;
    if (c.source == RttSource::None) {
      EXPECT_TRUE(got.samples.empty()) << c.what;
    } else {
      ASSERT_EQ(got.samples.size(), 1u) << c.what;
      EXPECT_EQ(got.samples[0].rtt_us, c.first_rtt_us) << c.what;
    }
  }
}

}  // namespace
}  // namespace lumora
