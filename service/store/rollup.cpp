// Bucket arithmetic of the kept statistics (see rollup.h).
#include "store/rollup.h"

#include <algorithm>
#include <cmath>

namespace lumora::service {
namespace {

constexpr std::int32_t SCORE_BINS = 1001;
// Throughputs and times are kept to three significant digits: bin 0 is
// "under 0.001", then 900 bins per power of ten from 0.001 (100e-5) up to
// 100000 (the largest throughput or time accepted), bin 7201. Stored bins
// beyond are refused.
constexpr double SIG_FLOOR = 0.001;
constexpr double SIG_CEILING = 100000;
constexpr int SIG_MIN_EXP = -3;
constexpr std::int32_t MAX_BIN = 8192;
constexpr std::size_t MAX_STANDARDS = 64;
constexpr std::size_t MAX_NAME = 256;
constexpr unsigned char FORMAT = 1;

// Parts a bucket keeps.
enum Part : unsigned {
  SCORE = 1,
  REL = 2,
  DOWN = 4,
  UP = 8,
  LAT = 16,
  STANDARDS = 32,
  LAST = 64,
  DOWN_LOADED = 128,
  UP_LOADED = 256,
  IDLE = 512,
  SIGNAL = 1024,
};
constexpr unsigned LOADED = DOWN_LOADED | UP_LOADED | IDLE;

// The stored blob's mask: bits 0..4 the first five histograms, bit 5 the
// standards, bits 6..9 the histograms added later (latency under load, its
// idle baseline, the signal), written after the standards. A blob from
// before them has none of these bits and reads as it did.
constexpr std::size_t FIRST_HISTOGRAMS = 5;
constexpr unsigned BLOB_STANDARDS = 32;
constexpr unsigned LATER_FIRST_BIT = 6;
constexpr std::size_t LATER_HISTOGRAMS = 4;
constexpr std::uint64_t BLOB_MASK_LIMIT = 1u << (LATER_FIRST_BIT + LATER_HISTOGRAMS);

unsigned rollup_parts(RollupKind kind, Grain grain) {
  switch (kind) {
    case RollupKind::building:
      return grain == Grain::quarter || grain == Grain::week_quarter
                 ? SCORE
                 : SCORE | DOWN | UP | LAT | STANDARDS | LAST | LOADED | SIGNAL;
    case RollupKind::campus:
      return grain == Grain::day || grain == Grain::month ? SCORE | REL | LOADED : SCORE | REL;
    case RollupKind::standard:
      return SCORE | REL;
    case RollupKind::access_point:
      return SCORE | LAST | LOADED | SIGNAL;
  }
  return 0;
}

// ---- encoding: varints, counts zigzag-coded -------------------------------

void put_varint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
void put_signed(std::string& out, std::int64_t v) {
  put_varint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}

struct Reader {
  std::string_view in;
  std::size_t at = 0;
  bool bad = false;
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at >= in.size()) break;
      const auto byte = static_cast<unsigned char>(in[at++]);
      v |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if (!(byte & 0x80)) return v;
    }
    bad = true;
    return 0;
  }
  std::int64_t signed_varint() {
    const std::uint64_t z = varint();
    return static_cast<std::int64_t>(z >> 1) ^ -static_cast<std::int64_t>(z & 1);
  }
};

void put_bins(std::string& out, const Bins& b) {
  std::uint64_t entries = 0;
  for (auto n : b.counts) entries += n != 0;
  put_varint(out, entries);
  std::int32_t prev = 0;
  for (std::size_t i = 0; i < b.counts.size(); ++i) {
    if (b.counts[i] == 0) continue;
    const auto bin = static_cast<std::int32_t>(b.lo + static_cast<std::int32_t>(i));
    put_varint(out, static_cast<std::uint64_t>(bin - prev));
    put_signed(out, b.counts[i]);
    prev = bin;
  }
}

bool get_bins(Reader& r, Bins& into, int sign) {
  const std::uint64_t entries = r.varint();
  if (r.bad || entries > static_cast<std::uint64_t>(MAX_BIN) + 1) return false;
  std::int64_t bin = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    bin += static_cast<std::int64_t>(r.varint());
    const std::int64_t n = sign * r.signed_varint();
    if (r.bad || bin > MAX_BIN) return false;
    const auto b = static_cast<std::int32_t>(bin);
    // Within the range already held: no growth to check.
    if (!into.counts.empty() && b >= into.lo && static_cast<std::size_t>(b - into.lo) < into.counts.size()) {
      into.counts[static_cast<std::size_t>(b - into.lo)] += n;
      into.total += n;
    } else {
      into.add(b, n);
    }
  }
  return true;
}

std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

void Bins::add(std::int32_t bin, std::int64_t n) {
  if (n == 0) return;
  if (counts.empty()) {
    lo = bin;
    counts.assign(1, 0);
  } else if (bin < lo) {
    // Grown downwards with room to spare, as a vector grows upwards: bins
    // often arrive highest first.
    const std::int32_t room = std::max<std::int32_t>(lo - bin, static_cast<std::int32_t>(counts.size()));
    const std::int32_t new_lo = std::max<std::int32_t>(0, std::min(bin, lo - room));
    counts.insert(counts.begin(), static_cast<std::size_t>(lo - new_lo), 0);
    lo = new_lo;
  } else if (static_cast<std::size_t>(bin - lo) >= counts.size()) {
    counts.resize(static_cast<std::size_t>(bin - lo) + 1, 0);
  }
  counts[static_cast<std::size_t>(bin - lo)] += n;
  total += n;
}

void Bins::merge(const Bins& other) {
  if (other.counts.empty()) return;
  const auto hi = static_cast<std::int32_t>(other.lo + static_cast<std::int32_t>(other.counts.size()) - 1);
  if (counts.empty()) {
    *this = other;
    return;
  }
  if (other.lo < lo) {
    counts.insert(counts.begin(), static_cast<std::size_t>(lo - other.lo), 0);
    lo = other.lo;
  }
  if (static_cast<std::size_t>(hi - lo) >= counts.size())
    counts.resize(static_cast<std::size_t>(hi - lo) + 1, 0);
  const auto offset = static_cast<std::size_t>(other.lo - lo);
  for (std::size_t i = 0; i < other.counts.size(); ++i) counts[offset + i] += other.counts[i];
  total += other.total;
}

std::int64_t Bins::at(std::int32_t bin) const {
  if (bin < lo || static_cast<std::size_t>(bin - lo) >= counts.size()) return 0;
  return counts[static_cast<std::size_t>(bin - lo)];
}

std::int32_t score_bin(double score) {
  if (!(score > 0)) return 0;
  return static_cast<std::int32_t>(std::min<double>(SCORE_BINS - 1, std::round(score * 10)));
}
double score_of_bin(std::int32_t bin) { return bin / 10.0; }

std::int32_t sig_bin(double value) {
  if (!(value >= SIG_FLOOR)) return 0;
  value = std::min(value, SIG_CEILING);
  auto e = static_cast<int>(std::floor(std::log10(value)));
  double m = std::round(value / std::pow(10.0, e - 2));
  // log10 may land a hair off at a power of ten: bring m into 100..999.
  if (m >= 1000) {
    ++e;
    m = std::round(value / std::pow(10.0, e - 2));
  } else if (m < 100) {
    --e;
    m = std::round(value / std::pow(10.0, e - 2));
  }
  if (m >= 1000) {
    ++e;
    m = 100;
  }
  return (e - SIG_MIN_EXP) * 900 + static_cast<std::int32_t>(m) - 100 + 1;
}
std::int32_t percent_bin(double percent) {
  if (!(percent > 0)) return 0;
  return static_cast<std::int32_t>(std::min(100.0, std::round(percent)));
}
double percent_of_bin(std::int32_t bin) { return bin; }

double sig_value_of_bin(std::int32_t bin) {
  if (bin <= 0) return 0;
  const int e = (bin - 1) / 900 + SIG_MIN_EXP;
  const double m = (bin - 1) % 900 + 100;
  // Exact integers divided or multiplied by an exact power of ten: the
  // double nearest the three-digit decimal, as parsing its text gives.
  return e - 2 < 0 ? m / std::pow(10.0, 2 - e) : m * std::pow(10.0, e - 2);
}

std::optional<double> bins_percentile(const Bins& b, double p, double (*value_of)(std::int32_t)) {
  if (b.total <= 0) return std::nullopt;
  const double pos = p * static_cast<double>(b.total - 1);
  const double lo_pos = std::floor(pos);
  const auto lo_rank = static_cast<std::int64_t>(lo_pos);
  std::optional<double> first, second;
  std::int64_t seen = 0;
  for (std::size_t i = 0; i < b.counts.size() && !second; ++i) {
    if (b.counts[i] <= 0) continue;
    seen += b.counts[i];
    const double v = value_of(static_cast<std::int32_t>(b.lo + static_cast<std::int32_t>(i)));
    if (!first && seen > lo_rank) first = v;
    if (first && seen > lo_rank + 1) second = v;
  }
  if (!first) return std::nullopt;
  if (!second || pos == lo_pos) return first;
  return *first + (*second - *first) * (pos - lo_pos);
}

std::int64_t bins_below(const Bins& b, std::int32_t bin) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < b.counts.size(); ++i)
    if (b.lo + static_cast<std::int32_t>(i) < bin) n += b.counts[i];
  return n;
}

void merge_summary(RunSummary& into, const RunSummary& d) {
  into.runs += d.runs;
  into.last_run = std::max(into.last_run, d.last_run);
  into.score.merge(d.score);
  into.rel.merge(d.rel);
  into.down.merge(d.down);
  into.up.merge(d.up);
  into.lat.merge(d.lat);
  into.down_loaded.merge(d.down_loaded);
  into.up_loaded.merge(d.up_loaded);
  into.idle.merge(d.idle);
  into.signal.merge(d.signal);
  for (const auto& [k, n] : d.standards) {
    auto& have = into.standards[k];
    have += n;
    if (have == 0) into.standards.erase(k);
  }
}

std::string encode_summary(const RunSummary& s) {
  std::string out;
  out.push_back(static_cast<char>(FORMAT));
  put_signed(out, s.runs);
  put_signed(out, s.last_run);
  const Bins* first[FIRST_HISTOGRAMS] = {&s.score, &s.rel, &s.down, &s.up, &s.lat};
  const Bins* later[LATER_HISTOGRAMS] = {&s.down_loaded, &s.up_loaded, &s.idle, &s.signal};
  auto held = [](const Bins* b) {
    return std::any_of(b->counts.begin(), b->counts.end(), [](std::int64_t n) { return n != 0; });
  };
  unsigned mask = 0;
  for (unsigned i = 0; i < FIRST_HISTOGRAMS; ++i)
    if (held(first[i])) mask |= 1u << i;
  if (!s.standards.empty()) mask |= BLOB_STANDARDS;
  for (unsigned i = 0; i < LATER_HISTOGRAMS; ++i)
    if (held(later[i])) mask |= 1u << (LATER_FIRST_BIT + i);
  put_varint(out, mask);
  for (unsigned i = 0; i < FIRST_HISTOGRAMS; ++i)
    if (mask & (1u << i)) put_bins(out, *first[i]);
  if (mask & BLOB_STANDARDS) {
    put_varint(out, s.standards.size());
    for (const auto& [k, n] : s.standards) {
      put_varint(out, k.size());
      out += k;
      put_signed(out, n);
    }
  }
  for (unsigned i = 0; i < LATER_HISTOGRAMS; ++i)
    if (mask & (1u << (LATER_FIRST_BIT + i))) put_bins(out, *later[i]);
  return out;
}

Status decode_summary(std::string_view blob, RunSummary& into, int sign) {
  Reader r{blob};
  if (blob.empty() || static_cast<unsigned char>(blob[0]) != FORMAT)
    return fail("kept statistics: unknown bucket format");
  r.at = 1;
  // Read straight into `into`: a view merges thousands of buckets.
  into.runs += sign * r.signed_varint();
  const std::int64_t last = r.signed_varint();
  if (sign > 0) into.last_run = std::max(into.last_run, last);
  const std::uint64_t mask = r.varint();
  if (r.bad || mask >= BLOB_MASK_LIMIT) return fail("kept statistics: damaged bucket header");
  Bins* first[FIRST_HISTOGRAMS] = {&into.score, &into.rel, &into.down, &into.up, &into.lat};
  for (unsigned i = 0; i < FIRST_HISTOGRAMS; ++i)
    if ((mask & (1u << i)) && !get_bins(r, *first[i], sign))
      return fail("kept statistics: damaged histogram");
  if (mask & BLOB_STANDARDS) {
    const std::uint64_t n = r.varint();
    if (r.bad || n > MAX_STANDARDS) return fail("kept statistics: damaged standards");
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t len = r.varint();
      if (r.bad || len > MAX_NAME || len > blob.size() - r.at)
        return fail("kept statistics: damaged standard");
      std::string name(blob.substr(r.at, len));
      r.at += len;
      auto& have = into.standards[name];
      have += sign * r.signed_varint();
      if (have == 0) into.standards.erase(name);
    }
  }
  Bins* later[LATER_HISTOGRAMS] = {&into.down_loaded, &into.up_loaded, &into.idle, &into.signal};
  for (unsigned i = 0; i < LATER_HISTOGRAMS; ++i)
    if ((mask & (1u << (LATER_FIRST_BIT + i))) && !get_bins(r, *later[i], sign))
      return fail("kept statistics: damaged histogram");
  if (r.bad || r.at != blob.size()) return fail("kept statistics: damaged bucket");
  return Done{};
}

int week_quarter(std::int64_t ms) {
  // Day 0 (1970-01-01) was a Thursday: day 4 of a week from Sunday.
  const std::int64_t q = floor_div(ms, QUARTER_MS) + 4 * 96;
  return static_cast<int>(((q % WEEK_QUARTERS) + WEEK_QUARTERS) % WEEK_QUARTERS);
}

std::int64_t quarter_start(std::int64_t ms) { return floor_div(ms, QUARTER_MS) * QUARTER_MS; }
std::int64_t day_start(std::int64_t ms) { return floor_div(ms, ROLLUP_DAY_MS) * ROLLUP_DAY_MS; }
std::int64_t month_start(std::int64_t ms) {
  const Civil c = civil_from_days(floor_div(ms, ROLLUP_DAY_MS));
  return days_from_civil(c.y, c.m, 1) * ROLLUP_DAY_MS;
}
std::int64_t next_month(std::int64_t month_ms) {
  const Civil c = civil_from_days(floor_div(month_ms, ROLLUP_DAY_MS));
  return (c.m == 12 ? days_from_civil(c.y + 1, 1, 1) : days_from_civil(c.y, c.m + 1, 1)) * ROLLUP_DAY_MS;
}

RunRow run_row_of(const Measurement& m) {
  return {m.location,
          m.received_at_ms,
          m.score,
          m.score_adjusted,
          m.download,
          m.upload,
          m.latency,
          m.bssid,
          m.device_wifi_standard,
          m.download_latency_loaded,
          m.upload_latency_loaded,
          m.signal};
}

std::optional<RollupKey> rollup_key(RollupKind kind, Grain grain, const RunRow& r) {
  const std::int64_t at = r.received_at;
  const std::int64_t start = grain == Grain::quarter ? quarter_start(at)
                             : grain == Grain::day   ? day_start(at)
                                                     : month_start(at);
  RollupKey k{static_cast<int>(kind), static_cast<int>(grain), start, {}, {}};
  if (grain == Grain::week_quarter) k.b = std::to_string(week_quarter(at));
  switch (kind) {
    case RollupKind::building:
      k.a = r.location;
      break;
    case RollupKind::campus:
      break;
    case RollupKind::standard:
      k.a = r.standard.value_or("unknown");
      break;
    case RollupKind::access_point:
      if (!r.bssid) return std::nullopt;
      k.a = r.location;
      k.b = *r.bssid;
      break;
  }
  return k;
}

void count_run(RunSummary& s, const RunRow& r, RollupKind kind, Grain grain, int sign) {
  const unsigned parts = rollup_parts(kind, grain);
  s.runs += sign;
  if ((parts & LAST) && sign > 0) s.last_run = std::max(s.last_run, r.received_at);
  if (parts & SCORE) s.score.add(score_bin(r.score), sign);
  if (parts & REL) s.rel.add(score_bin(r.score_adjusted.value_or(r.score)), sign);
  if (parts & DOWN) s.down.add(sig_bin(r.download), sign);
  if (parts & UP) s.up.add(sig_bin(r.upload), sign);
  if (parts & LAT) s.lat.add(sig_bin(r.latency), sign);
  if ((parts & DOWN_LOADED) && r.download_loaded) s.down_loaded.add(sig_bin(*r.download_loaded), sign);
  if ((parts & UP_LOADED) && r.upload_loaded) s.up_loaded.add(sig_bin(*r.upload_loaded), sign);
  if ((parts & IDLE) && (r.download_loaded || r.upload_loaded)) s.idle.add(sig_bin(r.latency), sign);
  if ((parts & SIGNAL) && r.signal) s.signal.add(percent_bin(*r.signal), sign);
  if (parts & STANDARDS) {
    const std::string standard = r.standard.value_or("unknown");
    auto& n = s.standards[standard];
    n += sign;
    if (n == 0) s.standards.erase(standard);
  }
}

void add_run(RollupDelta& d, const RunRow& r, int sign) {
  static constexpr std::pair<RollupKind, Grain> KEPT[] = {
      {RollupKind::building, Grain::quarter},      {RollupKind::campus, Grain::quarter},
      {RollupKind::building, Grain::day},          {RollupKind::campus, Grain::day},
      {RollupKind::standard, Grain::day},          {RollupKind::access_point, Grain::day},
      {RollupKind::building, Grain::month},        {RollupKind::campus, Grain::month},
      {RollupKind::standard, Grain::month},        {RollupKind::access_point, Grain::month},
      {RollupKind::building, Grain::week_quarter},
  };
  for (const auto& [kind, grain] : KEPT)
    if (auto key = rollup_key(kind, grain, r)) count_run(d[*key], r, kind, grain, sign);
}

Status apply_delta(const RollupDelta& d, const RollupIo& io) {
  for (const auto& [key, change] : d) {
    auto stored = io.get(key);
    if (!stored) return stored.failure();
    RunSummary s;
    if (*stored) {
      if (auto st = decode_summary(**stored, s); !st) return st;
    }
    merge_summary(s, change);
    if (s.runs < 0) return fail("kept statistics: a bucket would hold fewer than no runs");
    if (auto st = io.put(key, s.runs, s.runs == 0 ? std::string() : encode_summary(s)); !st) return st;
  }
  return Done{};
}

std::optional<std::string> rollup_difference(const RollupDelta& stored, const RollupDelta& expected) {
  auto name = [](const RollupKey& k) {
    return "bucket kind " + std::to_string(k.kind) + " grain " + std::to_string(k.grain) + " at " +
           std::to_string(k.start_ms) + " \"" + k.a + "\" \"" + k.b + "\"";
  };
  auto it = stored.begin();
  auto jt = expected.begin();
  while (it != stored.end() || jt != expected.end()) {
    if (jt == expected.end() || (it != stored.end() && it->first < jt->first))
      return name(it->first) + " is kept but holds no run";
    if (it == stored.end() || jt->first < it->first) return name(jt->first) + " is missing";
    // Compare by encoding: both sides hold the same parts in the same bins.
    if (encode_summary(it->second) != encode_summary(jt->second))
      return name(it->first) + " differs: kept " + std::to_string(it->second.runs) + " runs, expected " +
             std::to_string(jt->second.runs);
    ++it;
    ++jt;
  }
  return std::nullopt;
}

}  // namespace lumora::service
