// Kept statistics: every run is also counted into buckets of time (a quarter
// hour, a UTC day, a UTC month) per building, campus-wide, per adapter
// standard and per access point, each bucket holding the histograms the
// dashboard's figures are read from. A statistic then costs the number of
// buckets its range spans, not the number of runs in it.
//
// Histograms: each member of run_members.h with a slot, in the buckets its
// `kept` names, binned by its scale:
//   Tenths: one bin per 0.1 point (0..1000). The client rounds every score
//     to 0.1, so percentiles read from these bins are exact (the same
//     interpolation as percentile_cont); a score off that grid is counted
//     at the nearest tenth.
//   ThreeDigits: the value rounded to three significant digits (900 bins per
//     power of ten), so a value read back is within 0.5 % of the one counted
//     (ROLLUP_RELATIVE_ERROR), and equal to it when it had no more digits; a
//     percentile interpolates between two such values and keeps the bound.
//     Values under 0.001 count as 0.
//   Whole: one bin per whole step from the member's lower bound.
//   Band: a frequency's Wi-Fi band (its place in WIFI_BANDS); a frequency in
//     none is not counted.
//   OneOf: the value's place among the member's values.
// A run without the member is not counted in its histogram, unless the
// member names another to count instead (or_else). A text member with a slot
// keeps a count per value ("unknown" for none). The idle latency of the runs
// that measured a figure with a rise (IDLE_SLOT) is kept beside those
// figures, with the latency's bins.
//
// An access point's buckets also keep what its verdict reads
// (rules/diagnosis.h), as ApLink: the per-run rule's signal in tenths of a
// dB, the download, the latency rise under load and the gateway's (the
// larger direction over idle, kept_rise, to three digits), the retries in
// tenths, the rx PHY rate and the band (as their slots keep them, so that a
// verdict reads these parts alone), the count of lossy runs and of runs
// showing each cause (run_shows), a count per client (its tag's 64-bit
// id), and per quarter
// hour of the UTC day the scores and the rises (to two digits, hour_rise_bin),
// from which a viewer's hours are put together. They are stored before the
// slots, in four parts each after its length, so that a view reads only
// those it shows (and, asking for no slot, nothing after them).
//
// This file is the arithmetic only: which buckets a run belongs to, the
// bucket's contents and their encoding. rollup_sql.h reads and writes them.
#pragma once
#include <array>
#include <compare>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records.h"
#include "rules/diagnosis.h"
#include "run_members.h"
#include "result.h"

namespace lumora::service {

inline constexpr double ROLLUP_RELATIVE_ERROR = 0.005;
inline constexpr std::int64_t QUARTER_MS = 15 * 60000;
inline constexpr std::int64_t ROLLUP_DAY_MS = 86400000;

// A histogram over non-negative bin numbers, dense from `lo`.
struct Bins {
  std::int32_t lo = 0;
  std::vector<std::int64_t> counts;
  std::int64_t total = 0;
  void add(std::int32_t bin, std::int64_t n);
  void merge(const Bins& other);
  std::int64_t at(std::int32_t bin) const;
};

// The same as its counted bins only, in order (none counted 0): an access
// point's figures merge thousands of buckets of a few runs each, whose bins
// spread over thousands of places that a dense histogram would hold as
// zeros. Stored as a dense one is.
struct SparseBins {
  std::vector<std::pair<std::int32_t, std::int64_t>> entries;
  std::int64_t total = 0;
  void add(std::int32_t bin, std::int64_t n);
  void merge(const SparseBins& other);
  std::int64_t at(std::int32_t bin) const;
};

std::int32_t score_bin(double score);
double score_of_bin(std::int32_t bin);
std::int32_t sig_bin(double value);
double sig_value_of_bin(std::int32_t bin);
std::int32_t percent_bin(double percent);
double percent_of_bin(std::int32_t bin);

// The p-th percentile (0..1) of the values in `b`, each read as value_of(bin),
// interpolated between the ranks around p*(n-1); nullopt when empty.
std::optional<double> bins_percentile(const Bins& b, double p, double (*value_of)(std::int32_t));
std::optional<double> bins_percentile(const SparseBins& b, double p, double (*value_of)(std::int32_t));
// Values counted in bins below `bin`.
std::int64_t bins_below(const Bins& b, std::int32_t bin);
std::int64_t bins_below(const SparseBins& b, std::int32_t bin);

// The signal's bins: tenths of a dB above this (every percentage on either
// tool's scale lands on a tenth).
inline constexpr double SIGNAL_BIN_FLOOR_DBM = -120;
std::int32_t signal_bin(double dbm);
double signal_of_bin(std::int32_t bin);

// A rise's bin in the hours of an access point: whole milliseconds under 10,
// then two significant digits (90 bins per power of ten) up to 100 s; the
// value read back is within 5 % of the one counted. An hour's median only
// ranks the hours and draws their chart, and coarse bins keep a view over
// thousands of buckets small.
std::int32_t hour_rise_bin(double ms);
double hour_rise_of_bin(std::int32_t bin);

// A client's id in an access point's buckets: 64 bits of its tag (FNV-1a),
// so that thousands of buckets merge their clients without strings.
std::uint64_t client_id(std::string_view tag);
// Runs per client id, sorted by id (ids counted down to 0 leave).
using ClientCounts = std::vector<std::pair<std::uint64_t, std::int64_t>>;

// What an access point's verdict reads (see above); empty in other buckets.
inline constexpr int DAY_QUARTERS = 96;
// Histograms by quarter hour of the UTC day (0..95), sorted by quarter and
// holding only quarters that were counted: a view merges thousands of
// buckets, each with a few quarters, into one of these per access point.
using QuarterBins = std::vector<std::pair<int, SparseBins>>;
// Quarter q's histogram, added when missing.
SparseBins& quarter_bins(QuarterBins& m, int q);
struct ApLink {
  SparseBins signal, download, rise, gateway_rise, retries;
  SparseBins rx_rate;  // three digits, as the rx PHY rate's slot
  SparseBins bands;    // a run's band, its place in WIFI_BANDS
  std::int64_t lossy = 0;
  std::array<std::int64_t, AP_SHOWN_CAUSES> shows{};  // by ApCause, Coverage .. OldAdapters
  ClientCounts clients;
  // By quarter hour of the UTC day: the scores, and the rises (hour_rise_bin).
  QuarterBins quarter_scores, quarter_rises;
};
// The parts of ApLink, as a reader asks for them.
inline constexpr unsigned LINK_FIGURES = 1;  // the histograms, lossy and shows
inline constexpr unsigned LINK_CLIENTS = 2;
inline constexpr unsigned LINK_QUARTER_SCORES = 4;
inline constexpr unsigned LINK_QUARTER_RISES = 8;
inline constexpr unsigned LINK_ALL = 15;

// One bucket's contents. Which histograms a bucket keeps depends on its kind
// and grain (see `kept` in run_members.h); the others stay empty.
struct RunSummary {
  std::int64_t runs = 0;
  std::int64_t last_run = 0;                      // newest received_at counted (0: not kept)
  std::array<Bins, KEPT_SLOTS> bins;              // by slot; the text slot's stays empty
  std::map<std::string, std::int64_t> standards;  // the text slot's counts
  ApLink link;                                    // access points only
};
// The histogram of member `name` (by its slot).
const Bins& kept_bins(const RunSummary& s, std::string_view name);
// The median (or other percentile) of member `name`'s histogram, read with
// its scale; nullopt when empty.
std::optional<double> kept_percentile(const RunSummary& s, const RunMember& r, double p);
// The most common value of member `r`'s histogram (the lowest of those
// most common; a band as its place in WIFI_BANDS), nullopt when empty; and
// the figure the dashboard shows of it: that for a member aggregated as its
// most common value, else its median.
std::optional<double> kept_most_common(const RunSummary& s, const RunMember& r);
std::optional<double> kept_figure(const RunSummary& s, const RunMember& r);
std::optional<double> idle_percentile(const RunSummary& s, double p);
void merge_summary(RunSummary& into, const RunSummary& d);

// The bucket's stored form, and reading it back: merged into `into` (which a
// damaged blob leaves partly merged), or with sign -1 taken out of it.
std::string encode_summary(const RunSummary& s);
// Only the parts of an access point's ApLink in `link` are read (0: none,
// for a view that shows none of it), the others skipped by their length;
// only the histograms of the slots in `slots` (bit i: slot i) are merged,
// the others read past; with none asked for, the slots are not read at all.
inline constexpr std::uint64_t ALL_SLOTS = ~std::uint64_t{0};
Status decode_summary(std::string_view blob, RunSummary& into, int sign = 1, unsigned link = LINK_ALL,
                      std::uint64_t slots = ALL_SLOTS);

enum class RollupKind : int { building = 0, campus = 1, standard = 2, access_point = 3 };
// week_quarter: a month's runs by their quarter hour of the UTC week (b is
// its number, 0 = Sunday 00:00), for the heat map: a viewer's weekday and
// hour is a whole number of quarter hours away in every time zone.
// year: an access point's runs of a calendar year, holding only what its
// verdict reads (its ApLink less the hours' scores, no histograms of the
// members), so that verdicts over all time read a bucket or two per access
// point, not one a month.
enum class Grain : int { quarter = 0, day = 1, month = 2, week_quarter = 3, year = 4 };
inline constexpr int GRAIN_COUNT = 5;
inline constexpr int WEEK_QUARTERS = 7 * 96;
// Buckets kept: building and campus by quarter hour, day and month; adapter
// standard and access point by day and month; building by week quarter;
// access point by year.

// a: the building (building, access point), the standard, or "" (campus);
// b: the access point's BSSID, else "".
struct RollupKey {
  int kind = 0;
  int grain = 0;
  std::int64_t start_ms = 0;
  std::string a, b;
  auto operator<=>(const RollupKey&) const = default;
};

// What a run contributes: its members (those the statistics read, see
// run_row_columns), when it was received and its client tag (absent: none
// stored).
struct RunRow : RunRecord {
  std::int64_t received_at = 0;
  std::optional<std::string> client_tag;
};

RunRow run_row_of(const Measurement& m);

// Whether the statistics read member `r` of a stored run: it is kept, it
// names a run's bucket (its building, access point), or the per-run rule of
// an access point's verdict reads it.
constexpr bool read_by_statistics(const RunMember& r) {
  constexpr std::string_view VERDICT_READS[] = {"jitter",
                                                "packet_loss",
                                                "device_os",
                                                "tx_retries_percent",
                                                "gateway_latency",
                                                "gateway_latency_download_loaded",
                                                "gateway_latency_upload_loaded"};
  for (std::string_view n : VERDICT_READS)
    if (r.name == n) return true;
  return r.kept != 0 || r.rule == MemberRule::Building || r.rule == MemberRule::Bssid;
}
// The schema version that added the runs' client tag.
inline constexpr int CLIENT_TAG_SINCE = 10;
// The columns a RunRow is read from: received_at, then each member the
// statistics read, in wire order, then client_tag, each as NULL where its
// column came after `schema_version`.
std::string run_row_columns(int schema_version);
// A RunRow from a row of those columns, read through `number` (column i's
// number, nullopt for NULL) and `text` (the same for text).
RunRow run_row_from(std::int64_t received_at, const std::function<std::optional<double>(int)>& number,
                    const std::function<std::optional<std::string>(int)>& text);

// The bucket of `kind` and `grain` holding `r` (none: an access point's
// bucket for a run without one), and counting `r` into such a bucket.
std::optional<RollupKey> rollup_key(RollupKind kind, Grain grain, const RunRow& r);
// With `link` false an access point's ApLink is left as it is; with
// `slots` false the slots' histograms are (a view that reads none).
void count_run(RunSummary& s, const RunRow& r, RollupKind kind, Grain grain, int sign, bool link = true,
               bool slots = true);
// Adds `n` runs of client `id` to `c`.
void add_client(ClientCounts& c, std::uint64_t id, std::int64_t n);

// Changes to apply to the stored buckets: counts to add (sign +1) or take
// away (sign -1, a run deleted). add_run counts `r` into every bucket kept.
using RollupDelta = std::map<RollupKey, RunSummary>;
void add_run(RollupDelta& d, const RunRow& r, int sign);

// a / b rounded towards minus infinity (b > 0), and the civil date of a day
// number (days since 1970-01-01, proleptic Gregorian calendar).
std::int64_t floor_div(std::int64_t a, std::int64_t b);
struct Civil {
  std::int64_t y;
  unsigned m, d;
};
Civil civil_from_days(std::int64_t day);

// Bucket starts (UTC): the quarter hour, day and calendar month holding `ms`,
// and the start of the next month after the one starting at `month_ms`; the
// quarter hour of the UTC week holding `ms`.
int week_quarter(std::int64_t ms);
std::int64_t year_start(std::int64_t ms);
std::int64_t quarter_start(std::int64_t ms);
std::int64_t day_start(std::int64_t ms);
std::int64_t month_start(std::int64_t ms);
std::int64_t next_month(std::int64_t month_ms);

// Applies `d` to the stored buckets through `get` (the stored blob, or
// nullopt) and `put` (runs 0: delete the bucket). One call per key, in key
// order.
struct RollupIo {
  std::function<Result<std::optional<std::string>>(const RollupKey&)> get;
  std::function<Status(const RollupKey&, std::int64_t runs, const std::string& blob)> put;
};
Status apply_delta(const RollupDelta& d, const RollupIo& io);

// The first difference between two sets of buckets, or nullopt when equal.
std::optional<std::string> rollup_difference(const RollupDelta& stored, const RollupDelta& expected);

}  // namespace lumora::service
