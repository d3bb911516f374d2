// iw dev IF station dump, read twice (the input split at its first byte's
// offset): the retry share is a percentage with one decimal, and only where
// both readings have the counters and none went down.
#include "fuzz_check.h"
#include "numtext.h"
#include "station_counters.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  const std::size_t cut = std::min<std::size_t>(data[0], rest.size());
  const StationCounters before = parse_iw_station_dump(rest.substr(0, cut));
  const StationCounters after = parse_iw_station_dump(rest.substr(cut));
  const std::optional<double> share = tx_retries_percent(before, after);
  if (share) {
    FUZZ_CHECK(*share >= 0 && *share <= 100 && round_to(*share, 1) == *share);
    FUZZ_CHECK(before.tx_packets && after.tx_packets && before.tx_retries && after.tx_retries);
    FUZZ_CHECK(*after.tx_packets >= *before.tx_packets && *after.tx_retries >= *before.tx_retries);
    FUZZ_CHECK(*after.tx_packets - *before.tx_packets >= RETRY_SHARE_MIN_PACKETS);
  }
  // A reading against itself has no change to share out, or none at all.
  const std::optional<double> same = tx_retries_percent(after, after);
  FUZZ_CHECK(!same);
  return 0;
}
