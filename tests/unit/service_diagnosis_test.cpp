// The verdicts on access points from their figures: each cause's
// condition, the evidence rule, the primary cause and the order to fix.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "rules/diagnosis.h"

namespace lumora::service {
namespace {

std::size_t at(ApCause c) { return static_cast<std::size_t>(c); }

// A healthy access point: good signal, a download its PHY rate carries, a
// small rise, few lossy runs, 20 runs from 6 clients.
ApFigures healthy(const std::string& bssid = "aa:00:00:00:00:01", const std::string& building = "Library") {
  ApFigures a;
  a.bssid = bssid;
  a.building = building;
  a.runs = 20;
  a.clients = 6;
  a.median_signal_dbm = -55;
  a.weak_share = 0;
  a.median_download = 300;
  a.median_rx_rate_mbps = 600;
  a.median_rise = 12;
  a.median_gateway_rise = 3;
  a.lossy_share = 0.05;
  a.median_retries_percent = 4;
  a.on_2_4_share = 0;
  a.fast_band_runs = 20;
  return a;
}

std::vector<std::string> codes(const ApVerdict& v) {
  std::vector<std::string> out;
  for (const CauseShare& c : v.causes) out.emplace_back(ap_cause_code(c.cause));
  return out;
}

TEST(Diagnosis, EachCauseFromItsCondition) {
  struct Case {
    const char* what;
    std::function<void(ApFigures&)> change;
    ApCause cause;
    std::vector<std::string> causes;
  };
  const std::vector<Case> cases = {
      {"nothing wrong", [](ApFigures&) {}, ApCause::Healthy, {}},
      {"median signal below -72 dBm",
       [](ApFigures& a) {
         a.median_signal_dbm = -78;
         a.shows[at(ApCause::Coverage)] = 14;
       },
       ApCause::Coverage,
       {"coverage"}},
      {"median at -72 dBm is no coverage hole",
       [](ApFigures& a) { a.median_signal_dbm = -72; },
       ApCause::Healthy,
       {}},
      {"over a quarter of the runs under -75 dBm",
       [](ApFigures& a) {
         a.median_signal_dbm = -66;
         a.weak_share = 0.3;
         a.shows[at(ApCause::Coverage)] = 6;
       },
       ApCause::Coverage,
       {"coverage"}},
      {"a quarter exactly is not over it", [](ApFigures& a) { a.weak_share = 0.25; }, ApCause::Healthy, {}},
      {"airtime: slow for the PHY rate and a 60 ms rise",
       [](ApFigures& a) {
         a.median_download = 90;
         a.median_rise = 60;
         a.shows[at(ApCause::Congestion)] = 12;
       },
       ApCause::Congestion,
       {"congestion"}},
      {"slow for the PHY rate without a rise is none of them",
       [](ApFigures& a) { a.median_download = 90; },
       ApCause::Healthy,
       {}},
      {"a deep queue: carried, a 150 ms rise, the gateway's with it",
       [](ApFigures& a) {
         a.median_rise = 150;
         a.median_gateway_rise = 120;
         a.shows[at(ApCause::Bufferbloat)] = 15;
       },
       ApCause::Bufferbloat,
       {"bufferbloat"}},
      {"the same rise with a steady gateway is not the access point's queue",
       [](ApFigures& a) {
         a.median_rise = 150;
         a.median_gateway_rise = 5;
       },
       ApCause::Healthy,
       {}},
      {"a third of the runs lossy, retries 25 %",
       [](ApFigures& a) {
         a.lossy_share = 0.4;
         a.median_retries_percent = 25;
         a.shows[at(ApCause::Interference)] = 8;
       },
       ApCause::Interference,
       {"interference"}},
      {"lossy but few retries", [](ApFigures& a) { a.lossy_share = 0.4; }, ApCause::Healthy, {}},
      {"lossy with retries unknown",
       [](ApFigures& a) {
         a.lossy_share = 0.4;
         a.median_retries_percent.reset();
         a.shows[at(ApCause::Interference)] = 8;
       },
       ApCause::Interference,
       {"interference"}},
      {"28 % lossy counts on 2.4 GHz",
       [](ApFigures& a) {
         a.lossy_share = 0.28;
         a.median_retries_percent = 30;
         a.on_2_4_share = 0.8;
         a.shows[at(ApCause::Interference)] = 5;
       },
       ApCause::Interference,
       {"interference"}},
      {"28 % lossy does not on 5 GHz",
       [](ApFigures& a) {
         a.lossy_share = 0.28;
         a.median_retries_percent = 30;
       },
       ApCause::Healthy,
       {}},
      {"11 of the 20 runs on 5/6 GHz from old adapters",
       [](ApFigures& a) { a.shows[at(ApCause::OldAdapters)] = 11; },
       ApCause::OldAdapters,
       {"old_adapters"}},
      {"half of them is not enough", [](ApFigures& a) { a.shows[at(ApCause::OldAdapters)] = 10; },
       ApCause::Healthy, {}},
      {"runs naming no band do not thin the share: 7 of the 12 on 5 GHz",
       [](ApFigures& a) {
         a.fast_band_runs = 12;
         a.shows[at(ApCause::OldAdapters)] = 7;
       },
       ApCause::OldAdapters,
       {"old_adapters"}},
      {"no run on 5/6 GHz: no verdict of old adapters",
       [](ApFigures& a) {
         a.fast_band_runs = 0;
         a.on_2_4_share = 1;
       },
       ApCause::Healthy,
       {}},
      {"old adapters are not named beside another cause",
       [](ApFigures& a) {
         a.shows[at(ApCause::OldAdapters)] = 12;
         a.median_signal_dbm = -80;
         a.shows[at(ApCause::Coverage)] = 4;
       },
       ApCause::Coverage,
       {"coverage"}},
      {"two causes: the larger share first",
       [](ApFigures& a) {
         a.weak_share = 0.4;
         a.shows[at(ApCause::Coverage)] = 6;
         a.lossy_share = 0.5;
         a.median_retries_percent = 30;
         a.shows[at(ApCause::Interference)] = 9;
       },
       ApCause::Interference,
       {"interference", "coverage"}},
      {"a tie goes to the cause listed first",
       [](ApFigures& a) {
         a.weak_share = 0.4;
         a.shows[at(ApCause::Coverage)] = 7;
         a.lossy_share = 0.5;
         a.median_retries_percent = 30;
         a.shows[at(ApCause::Interference)] = 7;
       },
       ApCause::Coverage,
       {"coverage", "interference"}},
      {"9 runs are too few", [](ApFigures& a) { a.runs = 9; }, ApCause::InsufficientData, {}},
      {"2 clients are too few", [](ApFigures& a) { a.clients = 2; }, ApCause::InsufficientData, {}},
      {"10 runs from 3 clients are enough",
       [](ApFigures& a) {
         a.runs = 10;
         a.clients = 3;
       },
       ApCause::Healthy,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ApFigures a = healthy();
    c.change(a);
    const Diagnosis d = diagnose({a});
    ASSERT_EQ(d.access_points.size(), 1u);
    const ApVerdict& v = d.access_points[0];
    EXPECT_EQ(ap_cause_code(v.cause), ap_cause_code(c.cause));
    EXPECT_EQ(codes(v), c.causes);
    EXPECT_EQ(v.fix, cause_fix(c.cause));
    EXPECT_FALSE(v.evidence.empty());
  }
}

TEST(Diagnosis, SharesAreOfTheRunsToTwoDecimals) {
  ApFigures a = healthy();
  a.runs = 23;
  a.clients = 7;
  a.median_signal_dbm = -78;
  a.median_download = 11;
  a.shows[at(ApCause::Coverage)] = 17;
  const ApVerdict v = diagnose({a}).access_points.at(0);
  ASSERT_EQ(v.causes.size(), 1u);
  EXPECT_DOUBLE_EQ(v.causes[0].share, 0.74);
  EXPECT_EQ(v.affected, 17);
  EXPECT_EQ(v.evidence.rfind("median -78 dBm over 23 runs from 7 clients;", 0), 0u) << v.evidence;
  EXPECT_NE(v.evidence.find("download 11 Mbit/s"), std::string::npos) << v.evidence;
}

// A building whose access points are slow for their PHY rates while the
// gateway stays steady: its uplink, not the access points.
TEST(Diagnosis, UplinkOfTheBuildingComesBeforeCongestion) {
  auto slow = [](const std::string& bssid, const std::string& building) {
    ApFigures a = healthy(bssid, building);
    a.median_download = 60;
    a.median_rise = 70;
    a.median_gateway_rise = 4;
    a.shows[at(ApCause::Congestion)] = 15;
    a.shows[at(ApCause::Uplink)] = 12;
    return a;
  };
  struct Case {
    const char* what;
    std::vector<ApFigures> aps;
    ApCause first, building;
  };
  // The queue is at the access points: their gateway's rise is not steady.
  auto rising = [&slow](const std::string& bssid) {
    ApFigures a = slow(bssid, "Hall");
    a.median_gateway_rise = 40;
    return a;
  };
  ApFigures few = slow("aa:00:00:00:00:09", "Hall");
  few.runs = 4;
  const std::vector<Case> cases = {
      {"three of three slow",
       {slow("aa:00:00:00:00:01", "Hall"), slow("aa:00:00:00:00:02", "Hall"),
        slow("aa:00:00:00:00:03", "Hall")},
       ApCause::Uplink,
       ApCause::Uplink},
      {"three of five slow",
       {slow("aa:00:00:00:00:01", "Hall"), slow("aa:00:00:00:00:02", "Hall"),
        slow("aa:00:00:00:00:03", "Hall"), healthy("aa:00:00:00:00:04", "Hall"),
        healthy("aa:00:00:00:00:05", "Hall")},
       ApCause::Uplink,
       ApCause::Uplink},
      {"two of five are not enough",
       {slow("aa:00:00:00:00:01", "Hall"), slow("aa:00:00:00:00:02", "Hall"),
        healthy("aa:00:00:00:00:03", "Hall"), healthy("aa:00:00:00:00:04", "Hall"),
        healthy("aa:00:00:00:00:05", "Hall")},
       ApCause::Congestion,
       ApCause::Healthy},
      {"gateways that rise are no uplink",
       {rising("aa:00:00:00:00:01"), rising("aa:00:00:00:00:02"), rising("aa:00:00:00:00:03")},
       ApCause::Congestion,
       ApCause::Healthy},
      {"one access point alone is no peer set",
       {slow("aa:00:00:00:00:01", "Hall")},
       ApCause::Congestion,
       ApCause::Healthy},
      {"an access point without enough evidence is no peer",
       {slow("aa:00:00:00:00:01", "Hall"), few},
       ApCause::Congestion,
       ApCause::Healthy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Diagnosis d = diagnose(c.aps);
    ASSERT_FALSE(d.access_points.empty());
    EXPECT_EQ(ap_cause_code(d.access_points[0].cause), ap_cause_code(c.first));
    if (c.first == ApCause::Uplink) {
      // Congestion holds too, after it, though more runs show it.
      EXPECT_EQ(codes(d.access_points[0]), (std::vector<std::string>{"uplink", "congestion"}));
    }
    ASSERT_EQ(d.buildings.size(), 1u);
    EXPECT_EQ(d.buildings[0].name, "Hall");
    EXPECT_EQ(ap_cause_code(d.buildings[0].cause), ap_cause_code(c.building));
  }
}

TEST(Diagnosis, TheOrderToFixThem) {
  ApFigures big = healthy("aa:00:00:00:00:01");
  big.median_signal_dbm = -80;
  big.runs = 40;
  big.shows[at(ApCause::Coverage)] = 30;
  ApFigures small = healthy("aa:00:00:00:00:02");
  small.lossy_share = 0.6;
  small.median_retries_percent = 30;
  small.runs = 60;
  small.shows[at(ApCause::Interference)] = 20;
  ApFigures same = healthy("aa:00:00:00:00:00");  // as many affected as small, fewer runs
  same.lossy_share = 0.6;
  same.median_retries_percent = 30;
  same.runs = 50;
  same.shows[at(ApCause::Interference)] = 20;
  ApFigures fine = healthy("aa:00:00:00:00:03");
  fine.runs = 500;
  ApFigures unknown = healthy("aa:00:00:00:00:04");
  unknown.runs = 3;
  unknown.median_signal_dbm = -90;
  const Diagnosis d = diagnose({unknown, fine, same, small, big});
  std::vector<std::string> order;
  for (const ApVerdict& v : d.access_points) order.push_back(v.bssid);
  EXPECT_EQ(order, (std::vector<std::string>{"aa:00:00:00:00:01", "aa:00:00:00:00:02", "aa:00:00:00:00:00",
                                             "aa:00:00:00:00:03", "aa:00:00:00:00:04"}));
}

TEST(Diagnosis, WorstHoursAreThoseWithTheHighestRiseAndEnoughRuns) {
  const std::vector<HourFigures> hours = {
      {8, 5, 60, 120, 5}, {9, 4, 55, 140, 4}, {10, 6, 70, 20, 6}, {13, 2, 40, 400, 2},  // 13: 2 runs
      {14, 3, 50, 90, 3}, {20, 9, 80, 30, 9},
  };
  EXPECT_EQ(worst_hours(hours), (std::vector<int>{8, 9, 14}));
  EXPECT_EQ(worst_hours({{13, 2, 40, 400, 2}}), std::vector<int>{});
  ApFigures a = healthy();
  a.hours = hours;
  EXPECT_EQ(diagnose({a}).access_points.at(0).worst_hours, (std::vector<int>{8, 9, 14}));
}

// What one run shows, by the per-run rule's figures.
TEST(Diagnosis, WhatOneRunShows) {
  auto run = [] {
    LinkRunFigures f;
    f.signal_dbm = -55;
    f.frequency_mhz = 5180;
    f.rx_rate_mbps = 600;
    f.device_wifi_standard = "802.11ax";
    f.download_mbps = 300;
    f.latency_ms = 10;
    f.latency_download_loaded_ms = 20;
    f.packet_loss_percent = 0;
    f.jitter_ms = 1;
    return f;
  };
  auto bit = [](ApCause c) { return 1u << at(c); };
  struct Case {
    const char* what;
    std::function<void(LinkRunFigures&)> change;
    unsigned shows;
  };
  const std::vector<Case> cases = {
      {"a good run", [](LinkRunFigures&) {}, 0},
      {"weak signal", [](LinkRunFigures& f) { f.signal_dbm = -80; }, bit(ApCause::Coverage)},
      {"a percentage on NetworkManager's scale: 40 % is -76 dBm",
       [](LinkRunFigures& f) {
         f.signal_dbm.reset();
         f.signal_percent = 40;
         f.percent_scale = PercentScale::NetworkManager;
       },
       bit(ApCause::Coverage)},
      {"the same 40 % on netsh's is -80 dBm, weak too",
       [](LinkRunFigures& f) {
         f.signal_dbm.reset();
         f.signal_percent = 40;
       },
       bit(ApCause::Coverage)},
      {"slow for the PHY rate with a rise: airtime and, the gateway unmeasured, uplink",
       [](LinkRunFigures& f) {
         f.download_mbps = 60;
         f.latency_download_loaded_ms = 80;
       },
       bit(ApCause::Congestion) | bit(ApCause::Uplink)},
      {"slow with a rising gateway: airtime only",
       [](LinkRunFigures& f) {
         f.download_mbps = 60;
         f.latency_download_loaded_ms = 80;
         f.gateway_latency_ms = 2;
         f.gateway_latency_download_loaded_ms = 60;
       },
       bit(ApCause::Congestion)},
      {"carried with a 150 ms rise: a deep queue",
       [](LinkRunFigures& f) { f.latency_download_loaded_ms = 160; }, bit(ApCause::Bufferbloat)},
      {"lossy", [](LinkRunFigures& f) { f.packet_loss_percent = 6; }, bit(ApCause::Interference)},
      {"802.11n on 5 GHz", [](LinkRunFigures& f) { f.device_wifi_standard = "802.11n"; },
       bit(ApCause::OldAdapters)},
      {"802.11n on 2.4 GHz is not counted: an 802.11ac laptop links so there too",
       [](LinkRunFigures& f) {
         f.device_wifi_standard = "802.11n";
         f.frequency_mhz = 2437;
       },
       0},
      {"a download capped by a slow PHY rate",
       [](LinkRunFigures& f) {
         f.rx_rate_mbps = 72;
         f.download_mbps = 50;
       },
       bit(ApCause::OldAdapters)},
      {"capped by a slow PHY rate on 2.4 GHz tells nothing of the adapter",
       [](LinkRunFigures& f) {
         f.rx_rate_mbps = 72;
         f.download_mbps = 50;
         f.frequency_mhz = 2437;
       },
       0},
      {"nor does a run naming no band",
       [](LinkRunFigures& f) {
         f.rx_rate_mbps = 72;
         f.download_mbps = 50;
         f.frequency_mhz.reset();
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LinkRunFigures f = run();
    c.change(f);
    EXPECT_EQ(run_shows(f), c.shows);
  }
}

TEST(Diagnosis, CauseCodesAreTheApisNames) {
  const char* names[] = {"coverage",     "uplink",       "congestion", "bufferbloat",
                         "interference", "old_adapters", "healthy",    "insufficient_data"};
  for (std::size_t i = 0; i < AP_CAUSE_COUNT; ++i) {
    EXPECT_EQ(ap_cause_code(static_cast<ApCause>(i)), names[i]);
    EXPECT_EQ(ap_cause_from_code(names[i]), static_cast<ApCause>(i));
  }
  EXPECT_FALSE(ap_cause_from_code("none"));
}

}  // namespace
}  // namespace lumora::service
