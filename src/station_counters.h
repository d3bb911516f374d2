// The transmit counters of the access point's station entry (iw dev IF
// station dump), read once before and once after the bandwidth test, and the
// share of retried transmissions between the two readings.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace lumora {

struct StationCounters {
  std::optional<std::uint64_t> tx_packets, tx_retries, tx_failed;

  friend bool operator==(const StationCounters&, const StationCounters&) = default;
};

// iw dev IF station dump: the first station block ("Station xx:xx... (on
// IF)"; a client has one, its access point) gives "tx packets:", "tx
// retries:" and "tx failed:", each a whole number; a value that is not one
// is absent. Per-link and per-TID tables after the block's own lines are not
// read. "Not connected" or no station gives an empty record.
StationCounters parse_iw_station_dump(std::string_view text);

// Fewer packets than this between the two readings give no share: too few
// to say anything.
inline constexpr std::uint64_t RETRY_SHARE_MIN_PACKETS = 100;

// 100 x (retries after - before) / ((packets after - before) + (retries
// after - before)), rounded to one decimal; absent when a counter is missing
// in either reading, when one (tx failed too, where both
// readings have it) went down (the driver reset it, or the laptop
// joined another access point), or below RETRY_SHARE_MIN_PACKETS packets.
std::optional<double> tx_retries_percent(const StationCounters& before, const StationCounters& after);

}  // namespace lumora
