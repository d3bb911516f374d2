// The per-run rule of what limits a connection: each cause at its
// thresholds, the order they are tried in, and the percentage scales.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "link_verdict.h"

namespace lumora {
namespace {

using std::nullopt;

// A run with nothing wrong: good signal on 5 GHz, a fast adapter, flat
// latency under load at the gateway and the server.
LinkRunFigures healthy() {
  LinkRunFigures r;
  r.signal_dbm = -55;
  r.frequency_mhz = 5180;
  r.rx_rate_mbps = 866.7;
  r.device_wifi_standard = "802.11ac";
  r.download_mbps = 310;
  r.latency_ms = 20;
  r.latency_download_loaded_ms = 35;
  r.latency_upload_loaded_ms = 40;
  r.gateway_latency_ms = 3;
  r.gateway_latency_download_loaded_ms = 6;
  r.gateway_latency_upload_loaded_ms = 5;
  r.packet_loss_percent = 0;
  r.jitter_ms = 2;
  r.bssid = "8c:3b:ad:12:34:56";
  r.bssid_end = "8c:3b:ad:12:34:56";
  return r;
}

struct Case {
  const char* name;
  std::function<void(LinkRunFigures&)> change;
  LinkCause cause;
  std::optional<double> rise_ms = nullopt;
};

TEST(LinkVerdict, EachCauseAtItsThresholds) {
  const Case cases[] = {
      {"healthy", [](LinkRunFigures&) {}, LinkCause::None},
      {"nothing measured", [](LinkRunFigures& r) { r = LinkRunFigures{}; }, LinkCause::None},
      // roam
      {"access point changed", [](LinkRunFigures& r) { r.bssid_end = "8c:3b:ad:12:34:57"; }, LinkCause::Roam},
      {"end unknown: no roam", [](LinkRunFigures& r) { r.bssid_end = nullopt; }, LinkCause::None},
      {"start unknown: no roam", [](LinkRunFigures& r) { r.bssid = nullopt; }, LinkCause::None},
      // coverage: below -72
      {"-72 dBm is not below", [](LinkRunFigures& r) { r.signal_dbm = -72; }, LinkCause::None},
      {"-72.5 dBm is below", [](LinkRunFigures& r) { r.signal_dbm = -72.5; }, LinkCause::Coverage},
      {"-78 dBm", [](LinkRunFigures& r) { r.signal_dbm = -78; }, LinkCause::Coverage},
      // interference: good signal, loss or jitter, no queue
      {"5 % loss at a good signal", [](LinkRunFigures& r) { r.packet_loss_percent = 5; },
       LinkCause::Interference},
      {"4.9 % loss", [](LinkRunFigures& r) { r.packet_loss_percent = 4.9; }, LinkCause::None},
      {"8 ms jitter", [](LinkRunFigures& r) { r.jitter_ms = 8; }, LinkCause::Interference},
      {"7.9 ms jitter", [](LinkRunFigures& r) { r.jitter_ms = 7.9; }, LinkCause::None},
      {"-67 dBm is good", [](LinkRunFigures& r) { r.signal_dbm = -67, r.jitter_ms = 9; },
       LinkCause::Interference},
      {"-68 dBm is not good", [](LinkRunFigures& r) { r.signal_dbm = -68, r.jitter_ms = 9; },
       LinkCause::None},
      {"jitter without a known signal", [](LinkRunFigures& r) { r.signal_dbm = nullopt, r.jitter_ms = 9; },
       LinkCause::None},
      {"jitter with a 50 ms rise is a queue, here beyond the gateway",
       [](LinkRunFigures& r) { r.jitter_ms = 9, r.latency_upload_loaded_ms = 70; },
       LinkCause::BeyondAccessPoint, 48.0},
      {"jitter, the rise under load unknown",
       [](LinkRunFigures& r) {
         r.jitter_ms = 9, r.latency_download_loaded_ms = r.latency_upload_loaded_ms = nullopt;
       },
       LinkCause::None},
      // access point queue: the gateway's rise 50 ms or more
      {"gateway rises 50 ms downloading",
       [](LinkRunFigures& r) { r.gateway_latency_download_loaded_ms = 53; }, LinkCause::AccessPointQueue,
       50.0},
      {"gateway rises 49.9 ms", [](LinkRunFigures& r) { r.gateway_latency_download_loaded_ms = 52.9; },
       LinkCause::None},
      {"the larger direction's rise",
       [](LinkRunFigures& r) {
         r.gateway_latency_download_loaded_ms = 60, r.gateway_latency_upload_loaded_ms = 183;
         r.latency_upload_loaded_ms = 210;
       },
       LinkCause::AccessPointQueue, 180.0},
      {"gateway idle unknown",
       [](LinkRunFigures& r) { r.gateway_latency_ms = nullopt, r.gateway_latency_download_loaded_ms = 90; },
       LinkCause::None},
      // beyond the access point: the server rises, the gateway stays
      {"server rises 50, gateway 3", [](LinkRunFigures& r) { r.latency_download_loaded_ms = 70; },
       LinkCause::BeyondAccessPoint, 47.0},
      {"server rises 275 uploading, gateway 2", [](LinkRunFigures& r) { r.latency_upload_loaded_ms = 295; },
       LinkCause::BeyondAccessPoint, 273.0},
      {"gateway rises 10: neither",
       [](LinkRunFigures& r) {
         r.latency_download_loaded_ms = 90, r.gateway_latency_download_loaded_ms = 13;
       },
       LinkCause::None},
      {"no gateway figures: the server's rise says nothing of where",
       [](LinkRunFigures& r) {
         r.latency_download_loaded_ms = 120;
         r.gateway_latency_ms = r.gateway_latency_download_loaded_ms = r.gateway_latency_upload_loaded_ms =
             nullopt;
       },
       LinkCause::None},
      {"the gateway steady in the other direction only",
       [](LinkRunFigures& r) {
         r.latency_download_loaded_ms = 120, r.gateway_latency_download_loaded_ms = 33;
       },
       LinkCause::None},
      // old adapter
      {"802.11n on 5 GHz", [](LinkRunFigures& r) { r.device_wifi_standard = "802.11n"; },
       LinkCause::OldAdapter},
      {"802.11n on 6 GHz",
       [](LinkRunFigures& r) { r.device_wifi_standard = "802.11n", r.frequency_mhz = 5955; },
       LinkCause::OldAdapter},
      {"802.11n on 2.4 GHz",
       [](LinkRunFigures& r) { r.device_wifi_standard = "802.11n", r.frequency_mhz = 2437; },
       LinkCause::None},
      {"802.11n, band unknown",
       [](LinkRunFigures& r) { r.device_wifi_standard = "802.11n", r.frequency_mhz = nullopt; },
       LinkCause::None},
      {"half of a 144.4 PHY rate", [](LinkRunFigures& r) { r.rx_rate_mbps = 144.4, r.download_mbps = 72.2; },
       LinkCause::OldAdapter},
      {"less than half", [](LinkRunFigures& r) { r.rx_rate_mbps = 144.4, r.download_mbps = 72.1; },
       LinkCause::None},
      {"a 200 Mbit/s PHY rate is not slow",
       [](LinkRunFigures& r) { r.rx_rate_mbps = 200, r.download_mbps = 150; }, LinkCause::None},
      {"a PHY rate of 0 caps nothing", [](LinkRunFigures& r) { r.rx_rate_mbps = 0, r.download_mbps = 5; },
       LinkCause::None},
  };
  for (const auto& c : cases) {
    LinkRunFigures r = healthy();
    c.change(r);
    const LinkVerdict v = link_verdict(r);
    EXPECT_EQ(link_cause_code(v.cause), link_cause_code(c.cause)) << c.name;
    if (c.rise_ms) {
      ASSERT_TRUE(v.rise_ms.has_value()) << c.name;
      EXPECT_NEAR(*v.rise_ms, *c.rise_ms, 1e-9) << c.name;
    }
  }
}

// Where several hold, the first in the order wins.
TEST(LinkVerdict, TriedInOrder) {
  LinkRunFigures all = healthy();
  all.bssid_end = "8c:3b:ad:12:34:57";
  all.signal_dbm = -80;
  all.gateway_latency_download_loaded_ms = 90;
  all.device_wifi_standard = "802.11n";
  const LinkCause order[] = {LinkCause::Roam, LinkCause::Coverage, LinkCause::AccessPointQueue,
                             LinkCause::OldAdapter};
  for (const LinkCause want : order) {
    EXPECT_EQ(link_cause_code(link_verdict(all).cause), link_cause_code(want));
    switch (want) {
      case LinkCause::Roam:
        all.bssid_end = all.bssid;
        break;
      case LinkCause::Coverage:
        all.signal_dbm = -60;
        break;
      case LinkCause::AccessPointQueue:
        all.gateway_latency_download_loaded_ms = 5;
        break;
      default:
        all.device_wifi_standard = "802.11ac";
        break;
    }
  }
  EXPECT_EQ(link_verdict(all).cause, LinkCause::None);
  // Interference comes before the queues, and the queue at the access
  // point before the one beyond it.
  LinkRunFigures lossy = healthy();
  lossy.packet_loss_percent = 12;
  lossy.gateway_latency_download_loaded_ms = 52;  // 49 ms: no queue at the access point
  EXPECT_EQ(link_verdict(lossy).cause, LinkCause::Interference);
}

// A run that knows only a percentage: the rules read it on its tool's
// scale, and the verdict keeps the percentage to show.
TEST(LinkVerdict, PercentageOnTheToolsScale) {
  const struct {
    double percent;
    PercentScale scale;
    double dbm;
    LinkCause cause;
  } cases[] = {
      {0, PercentScale::Netsh, -100, LinkCause::Coverage},
      {100, PercentScale::Netsh, -50, LinkCause::None},
      {56, PercentScale::Netsh, -72, LinkCause::None},
      {55, PercentScale::Netsh, -72.5, LinkCause::Coverage},
      {0, PercentScale::NetworkManager, -100, LinkCause::Coverage},
      {100, PercentScale::NetworkManager, -40, LinkCause::None},
      {47, PercentScale::NetworkManager, -71.8, LinkCause::None},
      {46, PercentScale::NetworkManager, -72.4, LinkCause::Coverage},
      {150, PercentScale::Netsh, -50, LinkCause::None},  // limited to 100 %
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(percent_as_dbm(c.percent, c.scale), c.dbm, 1e-9) << c.percent;
    LinkRunFigures r = healthy();
    r.signal_dbm = nullopt;
    r.signal_percent = c.percent;
    r.percent_scale = c.scale;
    const LinkVerdict v = link_verdict(r);
    EXPECT_EQ(v.cause, c.cause) << c.percent;
    if (v.cause == LinkCause::Coverage) {
      EXPECT_EQ(v.signal_percent, c.percent);
      EXPECT_EQ(v.signal_dbm, nullopt);
    }
  }
  // A dBm figure wins over a percentage.
  LinkRunFigures both = healthy();
  both.signal_dbm = -60;
  both.signal_percent = 10;
  EXPECT_EQ(link_verdict(both).cause, LinkCause::None);
  both.signal_dbm = -80;
  EXPECT_EQ(link_verdict(both).signal_dbm, -80);
  EXPECT_EQ(link_verdict(both).signal_percent, nullopt);
}

TEST(LinkVerdict, CodesRoundTrip) {
  for (const LinkCause c :
       {LinkCause::Roam, LinkCause::Coverage, LinkCause::Interference, LinkCause::AccessPointQueue,
        LinkCause::BeyondAccessPoint, LinkCause::OldAdapter, LinkCause::None})
    EXPECT_EQ(link_cause_from_code(link_cause_code(c)), c) << link_cause_code(c);
  EXPECT_EQ(link_cause_code(LinkCause::AccessPointQueue), "access_point_queue");
  EXPECT_EQ(link_cause_code(LinkCause::BeyondAccessPoint), "beyond_access_point");
  EXPECT_EQ(link_cause_from_code("Coverage"), nullopt);
  EXPECT_EQ(link_cause_from_code(""), nullopt);
}

}  // namespace
}  // namespace lumora
