// The link line and the verdict line of the report: every part known or
// left out, and each cause's exact message.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "link_report.h"

namespace lumora {
namespace {

using std::nullopt;

LinkVerdict verdict(LinkCause cause, std::optional<double> dbm = nullopt,
                    std::optional<double> percent = nullopt, std::optional<double> rise = nullopt) {
  LinkVerdict v;
  v.cause = cause;
  v.signal_dbm = dbm;
  v.signal_percent = percent;
  v.rise_ms = rise;
  return v;
}

TEST(LinkReport, LinkLinePartsLeftOutWhenUnknown) {
  const LinkEvidence full{-57, nullopt, 5180, 36, 80, 585.0, 866.7, 7, 2};
  const struct {
    const char* name;
    LinkEvidence e;
    std::optional<int> percent;
    std::optional<std::string> line;
  } cases[] = {
      {"everything known", full, nullopt,
       "[i] Link: 5 GHz, channel 36 (80 MHz), -57 dBm, PHY 585.0 down / 866.7 up Mbit/s"},
      {"the dBm wins over the percentage", full, 72,
       "[i] Link: 5 GHz, channel 36 (80 MHz), -57 dBm, PHY 585.0 down / 866.7 up Mbit/s"},
      // Linux: iw prints the frequency and width, no channel.
      {"no channel: the width alone",
       {-61, nullopt, 5600, nullopt, 80, 720.6, 960.7, 7, 2},
       nullopt,
       "[i] Link: 5 GHz, 80 MHz, -61 dBm, PHY 720.6 down / 960.7 up Mbit/s"},
      // Windows 10: no band line, so no frequency; the percentage as shown.
      {"no band, a percentage",
       {nullopt, nullopt, nullopt, 100, nullopt, 866.7, 866.7, nullopt, nullopt},
       66,
       "[i] Link: channel 100, 66%, PHY 866.7 down / 866.7 up Mbit/s"},
      // macOS: only the transmit rate.
      {"only the up rate",
       {-58, -95, 6135, 37, 160, nullopt, 2161.0, 9, nullopt},
       nullopt,
       "[i] Link: 6 GHz, channel 37 (160 MHz), -58 dBm, PHY 2161.0 up Mbit/s"},
      {"only the down rate",
       {nullopt, nullopt, 2437, nullopt, 20, 72.2, nullopt, 7, 1},
       nullopt,
       "[i] Link: 2.4 GHz, 20 MHz, PHY 72.2 down Mbit/s"},
      {"no rates",
       {-48, nullopt, 2412, nullopt, nullopt, nullopt, nullopt, nullopt, nullopt},
       nullopt,
       "[i] Link: 2.4 GHz, -48 dBm"},
      {"a percentage only", LinkEvidence{}, 72, "[i] Link: 72%"},
      {"rates keep one decimal",
       {nullopt, nullopt, nullopt, nullopt, nullopt, 1201.0, 54.0, nullopt, nullopt},
       nullopt,
       "[i] Link: PHY 1201.0 down / 54.0 up Mbit/s"},
      {"a frequency in no band",
       {nullopt, nullopt, 3000, 6, nullopt, nullopt, nullopt, nullopt, nullopt},
       nullopt,
       "[i] Link: channel 6"},
      {"nothing known: no line", LinkEvidence{}, nullopt, nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(link_line(c.e, c.percent), c.line) << c.name;
}

TEST(LinkReport, VerdictMessages) {
  const struct {
    LinkVerdict v;
    const char* message;
  } cases[] = {
      {verdict(LinkCause::Roam),
       "the laptop changed access point during the test; run it again standing still."},
      {verdict(LinkCause::Coverage, -78.0),
       "a weak signal (-78 dBm); moving nearer an access point would help most."},
      {verdict(LinkCause::Coverage, nullopt, 30.0),
       "a weak signal (30%); moving nearer an access point would help most."},
      {verdict(LinkCause::Interference),
       "packet loss or jitter at a good signal, often interference on the channel."},
      {verdict(LinkCause::AccessPointQueue, nullopt, nullopt, 180.4),
       "the access point's queue: latency rises by 180 ms under load before it even leaves the building."},
      {verdict(LinkCause::AccessPointQueue, nullopt, nullopt, 50.5),
       "the access point's queue: latency rises by 51 ms under load before it even leaves the building."},
      {verdict(LinkCause::BeyondAccessPoint, nullopt, nullopt, 273.0),
       "the network beyond the access point: latency rises by 273 ms under load past the gateway."},
      {verdict(LinkCause::OldAdapter), "this laptop's Wi-Fi adapter: its link rate caps the speed."},
      {verdict(LinkCause::None), "nothing on the Wi-Fi hop stands out."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(link_verdict_message(c.v), c.message) << link_cause_code(c.v.cause);
    EXPECT_EQ(link_verdict_line(c.v), std::string("[i] What limits this connection: ") + c.message);
  }
}

// The line the rule gives for a run, end to end.
TEST(LinkReport, VerdictLineOfARun) {
  LinkRunFigures r;
  r.signal_dbm = -60;
  r.latency_ms = 21.4;
  r.latency_download_loaded_ms = 63.2;
  r.latency_upload_loaded_ms = 316.3;
  r.gateway_latency_ms = 2.1;
  r.gateway_latency_download_loaded_ms = 3.0;
  r.gateway_latency_upload_loaded_ms = 4.4;
  EXPECT_EQ(link_verdict_line(link_verdict(r)),
            "[i] What limits this connection: the network beyond the access point: latency rises by 293 ms "
            "under load past the gateway.");
}

}  // namespace
}  // namespace lumora
