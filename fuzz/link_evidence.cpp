// The link's evidence from iw, nmcli, netsh and system_profiler text: every
// value any reader returns lies inside the bounds the upload sends.
#include <cmath>

#include "fuzz_check.h"
#include "link_evidence.h"
#include "numtext.h"

using namespace lumora;

namespace {

template <typename T>
bool within(const std::optional<T>& v, T lo, T hi) {
  return !v || (*v >= lo && *v <= hi);
}

void check(const LinkEvidence& e) {
  FUZZ_CHECK(within(e.signal_dbm, SIGNAL_DBM_MIN, SIGNAL_DBM_MAX));
  FUZZ_CHECK(within(e.noise_dbm, SIGNAL_DBM_MIN, SIGNAL_DBM_MAX));
  FUZZ_CHECK(within(e.frequency_mhz, FREQUENCY_MHZ_MIN, FREQUENCY_MHZ_MAX));
  FUZZ_CHECK(within(e.channel, CHANNEL_MIN, CHANNEL_MAX));
  FUZZ_CHECK(within(e.mcs, MCS_MIN, MCS_MAX));
  FUZZ_CHECK(within(e.spatial_streams, STREAMS_MIN, STREAMS_MAX));
  if (e.channel_width_mhz) {
    bool listed = false;
    for (const int w : CHANNEL_WIDTHS_MHZ) listed = listed || w == *e.channel_width_mhz;
    FUZZ_CHECK(listed);
  }
  for (const std::optional<double>& rate : {e.rx_rate_mbps, e.tx_rate_mbps}) {
    if (!rate) continue;
    FUZZ_CHECK(std::isfinite(*rate) && *rate >= 0 && *rate <= RATE_MBPS_MAX);
    FUZZ_CHECK(round_to(*rate, 1) == *rate);  // one decimal, as sent
  }
  // The bounds hold already: applying them again changes nothing.
  FUZZ_CHECK(within_bounds(e) == e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check(parse_iw_link_evidence(text));
  const LinkEvidence nmcli = parse_nmcli_channel(text);
  check(nmcli);
  // nmcli gives the channel and frequency only.
  FUZZ_CHECK(!nmcli.signal_dbm && !nmcli.noise_dbm && !nmcli.channel_width_mhz && !nmcli.rx_rate_mbps &&
             !nmcli.tx_rate_mbps && !nmcli.mcs && !nmcli.spatial_streams);
  const LinkEvidence netsh = parse_netsh_evidence(text);
  check(netsh);
  FUZZ_CHECK(!netsh.noise_dbm && !netsh.mcs && !netsh.spatial_streams && !netsh.channel_width_mhz);
  const LinkEvidence mac = parse_system_profiler_evidence(text);
  check(mac);
  FUZZ_CHECK(!mac.rx_rate_mbps);
  return 0;
}
