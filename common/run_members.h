// The members of a run's upload, each named once: the client writes them in
// this order, the service checks each against its rule, stores it in its
// column and keeps and shows the figures its aggregation asks for. Adding a
// figure is one line here (plus the code that measures it, the migration
// that adds its column and its test); every stage iterates over this table.
//
// RUN_MEMBERS is the table, in wire order. RunRecord holds one value per
// member under the member's own name (a number as double, text as string;
// a member that may be null as std::optional of that), and
// for_each_member(record, fn) calls fn(info, value) for each in wire order.
#pragma once
#include <array>
#include <cstddef>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "contract.h"

namespace lumora {

enum class MemberKind { Number, Text };

// The rule a member's value must meet beyond its kind: numbers lie within
// [lo, hi]; text is at most max_bytes long without control characters, and
// a Building is an official building name, a Bssid an access point's
// address, a Choice one of `choices`; a Whole number is an integer within
// [lo, hi], a OneOf number one of `values`.
enum class MemberRule { Range, Text, Building, Bssid, Choice, Whole, OneOf };

// How the dashboard reads a member over many runs (flags): the median, the
// percentile bands of the daily chart, the share of poor runs, the most
// common value; 0 is not at all.
inline constexpr unsigned AGG_MEDIAN = 1, AGG_BANDS = 2, AGG_SHARE = 4, AGG_MOST_COMMON = 8;

// Where the kept statistics count a member (flags): a building's buckets of
// the quarter hour (and of the week's quarter hours) and of the day and
// month, the campus's of the quarter hour and of the day and month, and the
// day and month buckets of an adapter standard and of an access point.
inline constexpr unsigned KEEP_BUILDING_QUARTERS = 1, KEEP_BUILDING = 2, KEEP_CAMPUS_QUARTERS = 4,
                          KEEP_CAMPUS = 8, KEEP_STANDARD = 16, KEEP_AP = 32;
inline constexpr unsigned KEEP_EVERYWHERE = 63;

// Where the dashboard shows a member's median (its most common value where
// it aggregates so, and its rise) (flags): the
// buildings table and a building's summary, a building's access points, the
// campus summary, the campus list of access points whose latency rises most.
// SHOW_TABLE: a column of the page's buildings table; SHOW_BUILDING_CARD and
// SHOW_CAMPUS_CARD: a card of a building's or the campus's summary.
inline constexpr unsigned SHOW_BUILDINGS = 1, SHOW_AP = 2, SHOW_CAMPUS = 4, SHOW_WORST_LOADED = 8,
                          SHOW_TABLE = 16, SHOW_BUILDING_CARD = 32, SHOW_CAMPUS_CARD = 64;

// How a kept number is binned: to a tenth (scores, 0..100), to three
// significant digits (throughputs and times), to a whole step from lo, to
// its Wi-Fi band (a frequency: WIFI_BANDS' place, none outside them), to its
// place among the member's `values`.
enum class BinScale { None, Tenths, ThreeDigits, Whole, Band, OneOf };

// The Wi-Fi bands by frequency (MHz, both ends included), as the dashboard
// names them.
struct WifiBandRange {
  double from_mhz, to_mhz;
  std::string_view name;
};
inline constexpr WifiBandRange WIFI_BANDS[] = {
    {2400, 2500, "2.4 GHz"}, {4900, 5924, "5 GHz"}, {5925, 7125, "6 GHz"}};
// The place in WIFI_BANDS of the band holding `mhz`, or -1.
constexpr int wifi_band_index(double mhz) {
  for (std::size_t i = 0; i < std::size(WIFI_BANDS); ++i)
    if (mhz >= WIFI_BANDS[i].from_mhz && mhz <= WIFI_BANDS[i].to_mhz) return static_cast<int>(i);
  return -1;
}

struct RunMember {
  std::string_view name;    // the JSON member
  std::string_view column;  // the measurements column holding it
  MemberKind kind = MemberKind::Number;
  bool nullable = false;  // may be null or left out
  MemberRule rule = MemberRule::Range;
  std::string_view unit = {};  // of a number, as validation messages name it ("" none)
  int decimals = 0;            // digits the client rounds a number to
  double lo = 0, hi = 0;       // a number's bounds
  std::size_t max_bytes = 0;
  std::span<const std::string_view> choices = {};
  std::span<const double> values = {};  // a OneOf number's values
  int since = 0;                        // the schema version that added its column (0: the first schema)
  unsigned aggregate = 0;               // AGG_ flags
  std::string_view figure = {};         // the views' member for its median ("" none)
  std::string_view rise = {};           // the views' member for its rise over the idle latency ("" none)
  std::string_view label = {};          // the page's column heading
  std::string_view rise_label = {};     // the page's heading of its rise
  std::string_view card = {};           // the name on its summary card
  bool card_late = false;               // its card comes after the share of poor runs
  unsigned shown = 0;                   // SHOW_ flags
  // The kept statistics: the histogram's number in a stored bucket (its bit
  // in the bucket's mask, and so its place; -1 none), its bins, where it is
  // kept, and the member counted instead when a run has none of this one.
  int slot = -1;
  BinScale scale = BinScale::None;
  unsigned kept = 0;
  std::string_view or_else = {};
};

namespace run_types {
using number = double;
using optional_number = std::optional<double>;
using text = std::string;
using optional_text = std::optional<std::string>;
template <class T>
constexpr MemberKind kind_of() {
  return std::is_same_v<T, number> || std::is_same_v<T, optional_number> ? MemberKind::Number
                                                                         : MemberKind::Text;
}
template <class T>
constexpr bool nullable_of() {
  return std::is_same_v<T, optional_number> || std::is_same_v<T, optional_text>;
}
}  // namespace run_types

// X(name, type, rest of RunMember as designated initializers), in wire order.
// clang-format off
#define LUMORA_RUN_MEMBERS(X)                                                                                \
  X(location, text, .rule = MemberRule::Building, .max_bytes = MAX_NAME_BYTES)                               \
  X(download, number, .unit = "Mbit/s", .decimals = 2, .hi = MAX_THROUGHPUT_MBPS,                            \
    .aggregate = AGG_MEDIAN, .figure = "median_download", .label = "Download (Mbps)",                        \
    .card = "median download (Mbps)", .shown = SHOW_BUILDINGS | SHOW_TABLE | SHOW_BUILDING_CARD,             \
    .slot = 2, .scale = BinScale::ThreeDigits, .kept = KEEP_BUILDING)                                        \
  X(upload, number, .unit = "Mbit/s", .decimals = 2, .hi = MAX_THROUGHPUT_MBPS,                              \
    .aggregate = AGG_MEDIAN, .figure = "median_upload", .label = "Upload (Mbps)",                            \
    .shown = SHOW_BUILDINGS | SHOW_TABLE,                                                                    \
    .slot = 3, .scale = BinScale::ThreeDigits, .kept = KEEP_BUILDING)                                        \
  X(latency, number, .unit = "ms", .decimals = 2, .hi = MAX_TIME_MS,                                         \
    .aggregate = AGG_MEDIAN, .figure = "median_latency", .label = "Latency (ms)",                            \
    .card = "median latency (ms)", .shown = SHOW_BUILDINGS | SHOW_TABLE | SHOW_BUILDING_CARD,                \
    .slot = 4, .scale = BinScale::ThreeDigits, .kept = KEEP_BUILDING)                                        \
  X(jitter, number, .unit = "ms", .decimals = 2, .hi = MAX_TIME_MS)                                          \
  X(packet_loss, number, .unit = "%", .decimals = 1, .hi = MAX_PERCENT)                                      \
  X(score, number, .decimals = 1, .hi = MAX_PERCENT,                                                         \
    .aggregate = AGG_MEDIAN | AGG_BANDS | AGG_SHARE, .figure = "median_score", .label = "Median score",      \
    .shown = SHOW_BUILDINGS | SHOW_AP | SHOW_CAMPUS,                                                         \
    .slot = 0, .scale = BinScale::Tenths, .kept = KEEP_EVERYWHERE)                                           \
  X(ssid, text, .rule = MemberRule::Text, .max_bytes = MAX_SSID_BYTES)                                       \
  X(bssid, optional_text, .rule = MemberRule::Bssid)                                                         \
  X(score_adjusted, optional_number, .decimals = 1, .hi = MAX_PERCENT,                                       \
    .aggregate = AGG_MEDIAN | AGG_SHARE, .figure = "median_adjusted", .shown = SHOW_CAMPUS,                  \
    .slot = 1, .scale = BinScale::Tenths, .kept = KEEP_CAMPUS_QUARTERS | KEEP_CAMPUS | KEEP_STANDARD,        \
    .or_else = "score")                                                                                      \
  X(device_os, optional_text, .rule = MemberRule::Text, .max_bytes = MAX_DEVICE_OS_BYTES)                    \
  X(device_wifi_standard, optional_text, .rule = MemberRule::Choice, .choices = WIFI_STANDARDS,              \
    .aggregate = AGG_MOST_COMMON, .label = "Adapters", .slot = 5, .kept = KEEP_BUILDING)                     \
  X(download_latency_loaded, optional_number, .unit = "ms", .decimals = 2, .hi = MAX_TIME_MS, .since = 8,    \
    .aggregate = AGG_MEDIAN, .figure = "median_download_latency_loaded",                                     \
    .rise = "download_latency_increase", .label = "Loaded down (ms)", .rise_label = "Rise down (ms)",        \
    .card = "latency downloading (ms, rise over idle)", .card_late = true,                                   \
    .shown = SHOW_BUILDINGS | SHOW_AP | SHOW_CAMPUS | SHOW_WORST_LOADED | SHOW_TABLE | SHOW_BUILDING_CARD |  \
             SHOW_CAMPUS_CARD,                                                                               \
    .slot = 6, .scale = BinScale::ThreeDigits, .kept = KEEP_BUILDING | KEEP_CAMPUS | KEEP_AP)                \
  X(upload_latency_loaded, optional_number, .unit = "ms", .decimals = 2, .hi = MAX_TIME_MS, .since = 8,      \
    .aggregate = AGG_MEDIAN, .figure = "median_upload_latency_loaded",                                       \
    .rise = "upload_latency_increase", .label = "Loaded up (ms)", .rise_label = "Rise up (ms)",              \
    .card = "latency uploading (ms, rise over idle)", .card_late = true,                                     \
    .shown = SHOW_BUILDINGS | SHOW_AP | SHOW_CAMPUS | SHOW_WORST_LOADED | SHOW_TABLE | SHOW_BUILDING_CARD |  \
             SHOW_CAMPUS_CARD,                                                                               \
    .slot = 7, .scale = BinScale::ThreeDigits, .kept = KEEP_BUILDING | KEEP_CAMPUS | KEEP_AP)                \
  X(upload_latency_source, optional_text, .rule = MemberRule::Choice, .choices = LATENCY_SOURCES,            \
    .since = 8)                                                                                              \
  X(signal, optional_number, .unit = "%", .hi = MAX_PERCENT, .since = 8,                                     \
    .aggregate = AGG_MEDIAN, .figure = "median_signal", .label = "Signal",                                   \
    .card = "median signal", .card_late = true,                                                              \
    .shown = SHOW_BUILDINGS | SHOW_AP | SHOW_WORST_LOADED | SHOW_BUILDING_CARD,                              \
    .slot = 9, .scale = BinScale::Whole, .kept = KEEP_BUILDING | KEEP_AP)                                  \
  X(signal_dbm, optional_number, .rule = MemberRule::Whole, .unit = "dBm", .lo = MIN_DBM, .hi = MAX_DBM,     \
    .since = 9, .aggregate = AGG_MEDIAN, .figure = "median_signal_dbm", .label = "Signal (dBm)",             \
    .shown = SHOW_AP | SHOW_WORST_LOADED,                                                                    \
    .slot = 10, .scale = BinScale::Whole, .kept = KEEP_AP)                                                   \
  X(noise_dbm, optional_number, .rule = MemberRule::Whole, .unit = "dBm", .lo = MIN_DBM, .hi = MAX_DBM,      \
    .since = 9)                                                                                              \
  X(frequency_mhz, optional_number, .rule = MemberRule::Whole, .unit = "MHz", .lo = MIN_FREQUENCY_MHZ,       \
    .hi = MAX_FREQUENCY_MHZ, .since = 9, .aggregate = AGG_MOST_COMMON, .figure = "band", .label = "Band",    \
    .shown = SHOW_AP | SHOW_WORST_LOADED,                                                                    \
    .slot = 11, .scale = BinScale::Band, .kept = KEEP_AP)                                                    \
  X(channel, optional_number, .rule = MemberRule::Whole, .lo = MIN_CHANNEL, .hi = MAX_CHANNEL, .since = 9)   \
  X(channel_width_mhz, optional_number, .rule = MemberRule::OneOf, .unit = "MHz", .values = CHANNEL_WIDTHS,  \
    .since = 9, .aggregate = AGG_MOST_COMMON, .figure = "channel_width_mhz", .label = "Width (MHz)",        \
    .shown = SHOW_AP | SHOW_WORST_LOADED,                                                                    \
    .slot = 12, .scale = BinScale::OneOf, .kept = KEEP_AP)                                                   \
  X(rx_rate_mbps, optional_number, .unit = "Mbit/s", .decimals = 1, .hi = MAX_PHY_RATE_MBPS, .since = 9,     \
    .aggregate = AGG_MEDIAN, .figure = "median_rx_rate_mbps", .label = "PHY rx (Mbps)",                       \
    .shown = SHOW_AP | SHOW_WORST_LOADED,                                                                    \
    .slot = 13, .scale = BinScale::ThreeDigits, .kept = KEEP_AP)                                             \
  X(tx_rate_mbps, optional_number, .unit = "Mbit/s", .decimals = 1, .hi = MAX_PHY_RATE_MBPS, .since = 9)      \
  X(mcs, optional_number, .rule = MemberRule::Whole, .lo = MIN_MCS, .hi = MAX_MCS, .since = 9)               \
  X(spatial_streams, optional_number, .rule = MemberRule::Whole, .lo = MIN_STREAMS, .hi = MAX_STREAMS,       \
    .since = 9)                                                                                              \
  X(tx_retries_percent, optional_number, .unit = "%", .decimals = 1, .hi = MAX_PERCENT, .since = 9)          \
  X(bssid_end, optional_text, .rule = MemberRule::Bssid, .since = 9)                                         \
  X(gateway_latency, optional_number, .unit = "ms", .decimals = 1, .hi = MAX_TIME_MS, .since = 9)            \
  X(gateway_latency_download_loaded, optional_number, .unit = "ms", .decimals = 1, .hi = MAX_TIME_MS,        \
    .since = 9)                                                                                              \
  X(gateway_latency_upload_loaded, optional_number, .unit = "ms", .decimals = 1, .hi = MAX_TIME_MS,          \
    .since = 9)
// clang-format on

// The kept histogram of the idle latency of the runs that measured a figure
// with a rise (the baseline the rise is read against), in the same buckets
// as those figures; and the member it counts.
inline constexpr int IDLE_SLOT = 8;
inline constexpr std::string_view RISE_BASELINE = "latency";

#define LUMORA_RUN_MEMBER_INFO(name_, type_, ...)                   \
  RunMember{.name = #name_,                                         \
            .column = #name_,                                       \
            .kind = run_types::kind_of<run_types::type_>(),         \
            .nullable = run_types::nullable_of<run_types::type_>(), \
            __VA_ARGS__},
inline constexpr RunMember RUN_MEMBERS[] = {LUMORA_RUN_MEMBERS(LUMORA_RUN_MEMBER_INFO)};
#undef LUMORA_RUN_MEMBER_INFO
inline constexpr std::size_t RUN_MEMBER_COUNT = std::size(RUN_MEMBERS);

// A member's place in RUN_MEMBERS, by name (RUN_MEMBER_COUNT when none).
constexpr std::size_t run_member_index(std::string_view name) {
  for (std::size_t i = 0; i < RUN_MEMBER_COUNT; ++i)
    if (RUN_MEMBERS[i].name == name) return i;
  return RUN_MEMBER_COUNT;
}

// The number of histogram slots a kept bucket has (one past the highest).
constexpr int kept_slot_count() {
  int n = IDLE_SLOT + 1;
  for (const RunMember& r : RUN_MEMBERS) n = r.slot >= n ? r.slot + 1 : n;
  return n;
}
inline constexpr int KEPT_SLOTS = kept_slot_count();

// The member kept in `slot`, or nullptr (the idle baseline, or none).
constexpr const RunMember* member_in_slot(int slot) {
  for (const RunMember& r : RUN_MEMBERS)
    if (r.slot == slot) return &r;
  return nullptr;
}

// One value per member, under its name.
struct RunRecord {
#define LUMORA_RUN_MEMBER_FIELD(name_, type_, ...) run_types::type_ name_{};
  LUMORA_RUN_MEMBERS(LUMORA_RUN_MEMBER_FIELD)
#undef LUMORA_RUN_MEMBER_FIELD
};

// fn(const RunMember&, value) for each member of `r` in wire order; the
// value is a reference to the record's field (double, std::string, or an
// optional of either).
template <class Record, class Fn>
void for_each_member(Record& r, Fn&& fn) {
  std::size_t i = 0;
#define LUMORA_RUN_MEMBER_VISIT(name_, type_, ...) fn(RUN_MEMBERS[i++], r.name_);
  LUMORA_RUN_MEMBERS(LUMORA_RUN_MEMBER_VISIT)
#undef LUMORA_RUN_MEMBER_VISIT
}

}  // namespace lumora
