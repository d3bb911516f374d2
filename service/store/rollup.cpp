// Bucket arithmetic of the kept statistics (see rollup.h).
#include "store/rollup.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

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

// The text slot: the one member kept as a count per value.
constexpr int text_slot() {
  int found = -1;
  for (const RunMember& r : RUN_MEMBERS)
    if (r.slot >= 0 && r.kind == MemberKind::Text) found = found < 0 ? r.slot : -2;
  return found;
}
constexpr int TEXT_SLOT = text_slot();
static_assert(TEXT_SLOT >= 0, "one text member is kept, as a count per value");

// Where the newest run's time and the idle baseline are kept.
constexpr unsigned LAST_KEPT = KEEP_BUILDING | KEEP_AP;
constexpr unsigned idle_kept() {
  unsigned k = 0;
  for (const RunMember& r : RUN_MEMBERS)
    if (!r.rise.empty()) k |= r.kept;
  return k;
}
constexpr unsigned IDLE_KEPT = idle_kept();
static_assert(run_member_index(RISE_BASELINE) < RUN_MEMBER_COUNT);

// The stored blob's mask: bit i says slot i is held, and the slots follow in
// slot order. A blob from before a slot was added has none of its bit and
// reads as it did.
constexpr std::uint64_t BLOB_MASK_LIMIT = std::uint64_t{1} << KEPT_SLOTS;
// Set in the mask when an access point's ApLink follows the slots, in its
// four parts. Bit 40 marked an earlier layout, which the store's migration
// counted again from the runs; a blob with it is refused.
constexpr std::uint64_t LINK_BEFORE = std::uint64_t{1} << 40;
constexpr std::uint64_t LINK_HELD = std::uint64_t{1} << 41;
static_assert(KEPT_SLOTS < 40);
constexpr std::size_t MAX_CLIENTS = 1000000;

// The KEEP_ flag of buckets of `kind` and `grain`.
unsigned keep_flag(RollupKind kind, Grain grain) {
  if (grain == Grain::year) return 0;  // the access point's link only
  const bool quarters = grain == Grain::quarter || grain == Grain::week_quarter;
  switch (kind) {
    case RollupKind::building:
      return quarters ? KEEP_BUILDING_QUARTERS : KEEP_BUILDING;
    case RollupKind::campus:
      return quarters ? KEEP_CAMPUS_QUARTERS : KEEP_CAMPUS;
    case RollupKind::standard:
      return KEEP_STANDARD;
    case RollupKind::access_point:
      return KEEP_AP;
  }
  return 0;
}

// The bin of `v` for member `r`; -1 when it has none (a frequency outside
// every band, a value not among the member's values).
std::int32_t bin_of(const RunMember& r, double v) {
  switch (r.scale) {
    case BinScale::Tenths:
      return score_bin(v);
    case BinScale::ThreeDigits:
      return sig_bin(v);
    case BinScale::Whole:
      if (!(v > r.lo)) return 0;
      return static_cast<std::int32_t>(std::min(r.hi - r.lo, std::round(v - r.lo)));
    case BinScale::Band:
      return wifi_band_index(v);
    case BinScale::OneOf:
      for (std::size_t i = 0; i < r.values.size(); ++i)
        if (r.values[i] == v) return static_cast<std::int32_t>(i);
      return -1;
    case BinScale::None:
      break;
  }
  return 0;
}

double value_of_bin(const RunMember& r, std::int32_t bin) {
  switch (r.scale) {
    case BinScale::Tenths:
      return score_of_bin(bin);
    case BinScale::ThreeDigits:
      return sig_value_of_bin(bin);
    case BinScale::Whole:
      return r.lo + bin;
    case BinScale::Band:
      return bin;
    case BinScale::OneOf:
      return bin >= 0 && static_cast<std::size_t>(bin) < r.values.size()
                 ? r.values[static_cast<std::size_t>(bin)]
                 : 0;
    case BinScale::None:
      break;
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

// Merges the sorted `read` (each count times `sign`) into the sorted `into`;
// a key whose count comes to 0 leaves.
template <class Key>
void merge_counts(std::vector<std::pair<Key, std::int64_t>>& into,
                  const std::vector<std::pair<Key, std::int64_t>>& read, int sign) {
  if (read.empty() || sign == 0) return;
  if (into.empty() && sign == 1) {
    into = read;
    std::erase_if(into, [](const auto& e) { return e.second == 0; });
    return;
  }
  thread_local std::vector<std::pair<Key, std::int64_t>> merged;
  merged.clear();
  merged.reserve(into.size() + read.size());
  auto a = into.begin();
  auto b = read.begin();
  while (a != into.end() || b != read.end()) {
    if (b == read.end() || (a != into.end() && a->first < b->first)) {
      merged.push_back(*a++);
    } else if (a == into.end() || b->first < a->first) {
      if (b->second != 0) merged.emplace_back(b->first, sign * b->second);
      ++b;
    } else {
      const std::int64_t n = a->second + sign * b->second;
      if (n != 0) merged.emplace_back(a->first, n);
      ++a;
      ++b;
    }
  }
  into.swap(merged);
}

// A histogram's stored form: the number of bins counted, then each bin
// (as its step from the one before) and its count, in order.
using BinEntries = std::vector<std::pair<std::int32_t, std::int64_t>>;
void put_entries(std::string& out, const BinEntries& entries) {
  put_varint(out, entries.size());
  std::int32_t prev = 0;
  for (const auto& [bin, n] : entries) {
    put_varint(out, static_cast<std::uint64_t>(bin - prev));
    put_signed(out, n);
    prev = bin;
  }
}

void put_bins(std::string& out, const SparseBins& b) { put_entries(out, b.entries); }

void put_bins(std::string& out, const Bins& b) {
  thread_local BinEntries entries;
  entries.clear();
  for (std::size_t i = 0; i < b.counts.size(); ++i)
    if (b.counts[i] != 0) entries.emplace_back(static_cast<std::int32_t>(b.lo + static_cast<std::int32_t>(i)), b.counts[i]);
  put_entries(out, entries);
}

// Reads a histogram's stored form into `read`; false when it is damaged
// (a bin out of range or out of order).
bool read_entries(Reader& r, BinEntries& read) {
  const std::uint64_t entries = r.varint();
  if (r.bad || entries > static_cast<std::uint64_t>(MAX_BIN) + 1) return false;
  read.clear();
  std::int64_t bin = 0;
  for (std::uint64_t i = 0; i < entries; ++i) {
    const std::uint64_t step = r.varint();
    // In order, each bin once (the first may be bin 0).
    if (r.bad || (i > 0 && step == 0)) return false;
    bin += static_cast<std::int64_t>(step);
    const std::int64_t n = r.signed_varint();
    if (r.bad || bin > MAX_BIN) return false;
    read.emplace_back(static_cast<std::int32_t>(bin), n);
  }
  return true;
}

// Grows `b` once to hold bins lo..hi (a view merges thousands of buckets
// into it: growing bin by bin would copy it over and over).
void cover(Bins& b, std::int32_t lo, std::int32_t hi) {
  if (b.counts.empty()) {
    b.lo = lo;
    b.counts.assign(static_cast<std::size_t>(hi - lo) + 1, 0);
    return;
  }
  if (lo < b.lo) {
    b.counts.insert(b.counts.begin(), static_cast<std::size_t>(b.lo - lo), 0);
    b.lo = lo;
  }
  if (static_cast<std::size_t>(hi - b.lo) >= b.counts.size()) b.counts.resize(static_cast<std::size_t>(hi - b.lo) + 1, 0);
}

bool get_bins(Reader& r, Bins& into, int sign) {
  // Read first, then counted into a range grown once.
  thread_local BinEntries read;
  if (!read_entries(r, read)) return false;
  if (read.empty() || sign == 0) return true;
  cover(into, read.front().first, read.back().first);
  for (const auto& [b, n] : read) {
    into.counts[static_cast<std::size_t>(b - into.lo)] += sign * n;
    into.total += sign * n;
  }
  return true;
}

bool get_bins(Reader& r, SparseBins& into, int sign) {
  thread_local BinEntries read;
  if (!read_entries(r, read)) return false;
  if (read.empty() || sign == 0) return true;
  std::int64_t sum = 0;
  for (const auto& e : read) sum += e.second;
  merge_counts(into.entries, read, sign);
  into.total += sign * sum;
  return true;
}

bool bins_held(const SparseBins& b) { return !b.entries.empty(); }

bool quarters_held(const QuarterBins& m) {
  return std::any_of(m.begin(), m.end(), [](const auto& q) { return bins_held(q.second); });
}

// Whether `l` holds anything: a bucket that lost its last run's figures
// encodes as one that never had them.
bool link_held(const ApLink& l) {
  return bins_held(l.signal) || bins_held(l.download) || bins_held(l.rise) || bins_held(l.gateway_rise) ||
         bins_held(l.retries) || bins_held(l.rx_rate) || bins_held(l.bands) || l.lossy != 0 || !l.clients.empty() || quarters_held(l.quarter_scores) ||
         quarters_held(l.quarter_rises) ||
         std::any_of(l.shows.begin(), l.shows.end(), [](std::int64_t n) { return n != 0; });
}

// Clients: their number, then each id (8 bytes, least significant first)
// and its count, by id.
void put_clients(std::string& out, const ClientCounts& c) {
  put_varint(out, c.size());
  for (const auto& [id, n] : c) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
    put_signed(out, n);
  }
}

void put_quarters(std::string& out, const QuarterBins& m) {
  put_varint(out, static_cast<std::uint64_t>(
                      std::count_if(m.begin(), m.end(), [](const auto& q) { return bins_held(q.second); })));
  for (const auto& [q, b] : m) {
    if (!bins_held(b)) continue;
    put_varint(out, static_cast<std::uint64_t>(q));
    put_bins(out, b);
  }
}

// The four parts, each after its length in bytes.
void put_link(std::string& out, const ApLink& l) {
  std::string part;
  auto close = [&] {
    put_varint(out, part.size());
    out += part;
    part.clear();
  };
  for (const SparseBins* b : {&l.signal, &l.download, &l.rise, &l.gateway_rise, &l.retries, &l.rx_rate, &l.bands})
    put_bins(part, *b);
  put_signed(part, l.lossy);
  for (std::int64_t n : l.shows) put_signed(part, n);
  close();
  put_clients(part, l.clients);
  close();
  put_quarters(part, l.quarter_scores);
  close();
  put_quarters(part, l.quarter_rises);
  close();
}

bool get_quarters(Reader& r, QuarterBins& into, int sign) {
  const std::uint64_t n = r.varint();
  if (r.bad || n > DAY_QUARTERS) return false;
  // The quarters come in order: each is looked for from the one before.
  std::size_t at = 0;
  int last = -1;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t q = r.varint();
    if (r.bad || q >= DAY_QUARTERS || static_cast<int>(q) <= last) return false;
    last = static_cast<int>(q);
    while (at < into.size() && into[at].first < last) ++at;
    if (at == into.size() || into[at].first != last)
      into.emplace(into.begin() + static_cast<std::ptrdiff_t>(at), last, SparseBins{});
    if (!get_bins(r, into[at].second, sign)) return false;
  }
  return true;
}

void merge_clients(ClientCounts& into, const ClientCounts& read, int sign) { merge_counts(into, read, sign); }

bool get_clients(Reader& r, ClientCounts& into, int sign) {
  const std::uint64_t n = r.varint();
  if (r.bad || n > MAX_CLIENTS || n > (r.in.size() - r.at) / 9) return false;
  thread_local ClientCounts read;
  read.clear();
  for (std::uint64_t j = 0; j < n; ++j) {
    if (r.in.size() - r.at < 8) return false;
    std::uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id |= std::uint64_t{static_cast<unsigned char>(r.in[r.at + static_cast<std::size_t>(i)])} << (8 * i);
    r.at += 8;
    const std::int64_t count = r.signed_varint();
    if (r.bad || r.at > r.in.size() || (!read.empty() && id <= read.back().first)) return false;
    read.emplace_back(id, count);
  }
  merge_clients(into, read, sign);
  return true;
}

// Each part read when asked for (the whole of its length), else skipped.
bool get_link(Reader& r, ApLink& l, int sign, unsigned parts) {
  for (unsigned part : {LINK_FIGURES, LINK_CLIENTS, LINK_QUARTER_SCORES, LINK_QUARTER_RISES}) {
    const std::uint64_t len = r.varint();
    if (r.bad || len > r.in.size() - r.at) return false;
    const std::size_t end = r.at + static_cast<std::size_t>(len);
    if (!(parts & part)) {
      r.at = end;
      continue;
    }
    Reader p{r.in.substr(0, end), r.at};
    bool ok = true;
    switch (part) {
      case LINK_FIGURES:
        for (SparseBins* b : {&l.signal, &l.download, &l.rise, &l.gateway_rise, &l.retries, &l.rx_rate, &l.bands})
          ok = ok && get_bins(p, *b, sign);
        if (ok) l.lossy += sign * p.signed_varint();
        if (ok)
          for (std::int64_t& n : l.shows) n += sign * p.signed_varint();
        break;
      case LINK_CLIENTS:
        ok = get_clients(p, l.clients, sign);
        break;
      case LINK_QUARTER_SCORES:
        ok = get_quarters(p, l.quarter_scores, sign);
        break;
      default:
        ok = get_quarters(p, l.quarter_rises, sign);
        break;
    }
    if (!ok || p.bad || p.at != end) return false;
    r.at = end;
  }
  return true;
}

void merge_quarters(QuarterBins& into, const QuarterBins& d) {
  for (const auto& [q, b] : d) quarter_bins(into, q).merge(b);
}

void merge_link(ApLink& into, const ApLink& d) {
  into.signal.merge(d.signal);
  into.download.merge(d.download);
  into.rise.merge(d.rise);
  into.gateway_rise.merge(d.gateway_rise);
  into.retries.merge(d.retries);
  into.rx_rate.merge(d.rx_rate);
  into.bands.merge(d.bands);
  into.lossy += d.lossy;
  for (std::size_t i = 0; i < into.shows.size(); ++i) into.shows[i] += d.shows[i];
  merge_clients(into.clients, d.clients, 1);
  merge_quarters(into.quarter_scores, d.quarter_scores);
  merge_quarters(into.quarter_rises, d.quarter_rises);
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

namespace {
auto sparse_find(const std::vector<std::pair<std::int32_t, std::int64_t>>& e, std::int32_t bin) {
  return std::lower_bound(e.begin(), e.end(), bin, [](const auto& x, std::int32_t b) { return x.first < b; });
}
}  // namespace

void SparseBins::add(std::int32_t bin, std::int64_t n) {
  if (n == 0) return;
  const auto at_bin = entries.begin() + (sparse_find(entries, bin) - entries.begin());
  if (at_bin != entries.end() && at_bin->first == bin) {
    at_bin->second += n;
    if (at_bin->second == 0) entries.erase(at_bin);
  } else {
    entries.emplace(at_bin, bin, n);
  }
  total += n;
}

void SparseBins::merge(const SparseBins& other) {
  merge_counts(entries, other.entries, 1);
  total += other.total;
}

std::int64_t SparseBins::at(std::int32_t bin) const {
  const auto it = sparse_find(entries, bin);
  return it != entries.end() && it->first == bin ? it->second : 0;
}

std::int32_t score_bin(double score) {
  if (!(score > 0)) return 0;
  return static_cast<std::int32_t>(std::min<double>(SCORE_BINS - 1, std::round(score * 10)));
}
double score_of_bin(std::int32_t bin) { return bin / 10.0; }

namespace {
// `value` (> 0) rounded to `digits` significant digits: m * 10^(e - digits
// + 1) with 10^(digits - 1) <= m < 10^digits.
struct Rounded {
  int e;
  std::int32_t m;
};
Rounded significant(double value, int digits) {
  const double low = std::pow(10.0, digits - 1), high = low * 10;
  auto e = static_cast<int>(std::floor(std::log10(value)));
  double m = std::round(value / std::pow(10.0, e - digits + 1));
  // log10 may land a hair off at a power of ten: bring m into low..high.
  if (m >= high) {
    ++e;
    m = std::round(value / std::pow(10.0, e - digits + 1));
  } else if (m < low) {
    --e;
    m = std::round(value / std::pow(10.0, e - digits + 1));
  }
  if (m >= high) {
    ++e;
    m = low;
  }
  return {e, static_cast<std::int32_t>(m)};
}
}  // namespace

std::int32_t sig_bin(double value) {
  if (!(value >= SIG_FLOOR)) return 0;
  const Rounded r = significant(std::min(value, SIG_CEILING), 3);
  return (r.e - SIG_MIN_EXP) * 900 + r.m - 100 + 1;
}
std::int32_t percent_bin(double percent) {
  if (!(percent > 0)) return 0;
  return static_cast<std::int32_t>(std::min(100.0, std::round(percent)));
}
double percent_of_bin(std::int32_t bin) { return bin; }

std::int32_t signal_bin(double dbm) {
  if (!(dbm > SIGNAL_BIN_FLOOR_DBM)) return 0;
  return static_cast<std::int32_t>(std::round((std::min(dbm, 0.0) - SIGNAL_BIN_FLOOR_DBM) * 10));
}
double signal_of_bin(std::int32_t bin) { return SIGNAL_BIN_FLOOR_DBM + bin / 10.0; }

double sig_value_of_bin(std::int32_t bin) {
  if (bin <= 0) return 0;
  const int e = (bin - 1) / 900 + SIG_MIN_EXP;
  const double m = (bin - 1) % 900 + 100;
  // Exact integers divided or multiplied by an exact power of ten: the
  // double nearest the three-digit decimal, as parsing its text gives.
  return e - 2 < 0 ? m / std::pow(10.0, 2 - e) : m * std::pow(10.0, e - 2);
}

namespace {
// The p-th percentile of `total` values counted by bin, which `each` visits
// in order as (bin, count) until the visitor returns false; bins are read
// as values only at the two ranks (reading one may take a power of ten).
template <class Each, class ValueOf>
std::optional<double> percentile_of(std::int64_t total, double p, const Each& each, const ValueOf& value_of) {
  if (total <= 0) return std::nullopt;
  const double pos = p * static_cast<double>(total - 1);
  const double lo_pos = std::floor(pos);
  const auto lo_rank = static_cast<std::int64_t>(lo_pos);
  std::optional<double> first, second;
  std::int64_t seen = 0;
  each([&](std::int32_t bin, std::int64_t n) {
    if (n <= 0) return true;
    seen += n;
    if (seen <= lo_rank) return true;
    const double v = value_of(bin);
    if (!first) first = v;
    if (seen > lo_rank + 1) second = v;
    return !second;
  });
  if (!first) return std::nullopt;
  if (!second || pos == lo_pos) return first;
  return *first + (*second - *first) * (pos - lo_pos);
}

template <class ValueOf>
std::optional<double> percentile_of(const Bins& b, double p, const ValueOf& value_of) {
  auto each = [&b](const auto& visit) {
    for (std::size_t i = 0; i < b.counts.size(); ++i)
      if (!visit(static_cast<std::int32_t>(b.lo + static_cast<std::int32_t>(i)), b.counts[i])) return;
  };
  return percentile_of(b.total, p, each, value_of);
}
}  // namespace

std::optional<double> bins_percentile(const Bins& b, double p, double (*value_of)(std::int32_t)) {
  return percentile_of(b, p, value_of);
}

std::optional<double> bins_percentile(const SparseBins& b, double p, double (*value_of)(std::int32_t)) {
  auto each = [&b](const auto& visit) {
    for (const auto& [bin, n] : b.entries)
      if (!visit(bin, n)) return;
  };
  return percentile_of(b.total, p, each, value_of);
}

std::int64_t bins_below(const SparseBins& b, std::int32_t bin) {
  std::int64_t n = 0;
  for (const auto& [at_bin, count] : b.entries) {
    if (at_bin >= bin) break;
    n += count;
  }
  return n;
}

std::int64_t bins_below(const Bins& b, std::int32_t bin) {
  std::int64_t n = 0;
  for (std::size_t i = 0; i < b.counts.size(); ++i)
    if (b.lo + static_cast<std::int32_t>(i) < bin) n += b.counts[i];
  return n;
}

const Bins& kept_bins(const RunSummary& s, std::string_view name) {
  return s.bins[static_cast<std::size_t>(RUN_MEMBERS[run_member_index(name)].slot)];
}

std::optional<double> kept_percentile(const RunSummary& s, const RunMember& r, double p) {
  return percentile_of(s.bins[static_cast<std::size_t>(r.slot)], p,
                       [&r](std::int32_t bin) { return value_of_bin(r, bin); });
}

std::optional<double> kept_most_common(const RunSummary& s, const RunMember& r) {
  const Bins& b = s.bins[static_cast<std::size_t>(r.slot)];
  std::optional<std::int32_t> best;
  std::int64_t most = 0;
  for (std::size_t i = 0; i < b.counts.size(); ++i)
    if (b.counts[i] > most) {
      most = b.counts[i];
      best = b.lo + static_cast<std::int32_t>(i);
    }
  if (!best) return std::nullopt;
  return value_of_bin(r, *best);
}

std::optional<double> kept_figure(const RunSummary& s, const RunMember& r) {
  if (r.aggregate & AGG_MOST_COMMON) return kept_most_common(s, r);
  return kept_percentile(s, r, 0.5);
}

std::optional<double> idle_percentile(const RunSummary& s, double p) {
  RunMember baseline = RUN_MEMBERS[run_member_index(RISE_BASELINE)];
  baseline.slot = IDLE_SLOT;
  return kept_percentile(s, baseline, p);
}

void merge_summary(RunSummary& into, const RunSummary& d) {
  into.runs += d.runs;
  into.last_run = std::max(into.last_run, d.last_run);
  for (std::size_t i = 0; i < into.bins.size(); ++i) into.bins[i].merge(d.bins[i]);
  for (const auto& [k, n] : d.standards) {
    auto& have = into.standards[k];
    have += n;
    if (have == 0) into.standards.erase(k);
  }
  merge_link(into.link, d.link);
}

std::string encode_summary(const RunSummary& s) {
  std::string out;
  out.push_back(static_cast<char>(FORMAT));
  put_signed(out, s.runs);
  put_signed(out, s.last_run);
  auto held = [](const Bins& b) {
    return std::any_of(b.counts.begin(), b.counts.end(), [](std::int64_t n) { return n != 0; });
  };
  std::uint64_t mask = 0;
  for (int i = 0; i < KEPT_SLOTS; ++i) {
    const bool has = i == TEXT_SLOT ? !s.standards.empty() : held(s.bins[static_cast<std::size_t>(i)]);
    if (has) mask |= std::uint64_t{1} << i;
  }
  const bool link = link_held(s.link);
  if (link) mask |= LINK_HELD;
  put_varint(out, mask);
  if (link) put_link(out, s.link);
  for (int i = 0; i < KEPT_SLOTS; ++i) {
    if (!(mask & (std::uint64_t{1} << i))) continue;
    if (i != TEXT_SLOT) {
      put_bins(out, s.bins[static_cast<std::size_t>(i)]);
      continue;
    }
    put_varint(out, s.standards.size());
    for (const auto& [k, n] : s.standards) {
      put_varint(out, k.size());
      out += k;
      put_signed(out, n);
    }
  }
  return out;
}

Status decode_summary(std::string_view blob, RunSummary& into, int sign, unsigned link, std::uint64_t slots) {
  Reader r{blob};
  if (blob.empty() || static_cast<unsigned char>(blob[0]) != FORMAT)
    return fail("kept statistics: unknown bucket format");
  r.at = 1;
  // Read straight into `into`: a view merges thousands of buckets.
  into.runs += sign * r.signed_varint();
  const std::int64_t last = r.signed_varint();
  if (sign > 0) into.last_run = std::max(into.last_run, last);
  const std::uint64_t mask = r.varint();
  if (mask & LINK_BEFORE) return fail("kept statistics: an access point's bucket of an earlier layout");
  if (r.bad || (mask & ~LINK_HELD) >= BLOB_MASK_LIMIT) return fail("kept statistics: damaged bucket header");
  if ((mask & LINK_HELD) && !get_link(r, into.link, sign, link))
    return fail("kept statistics: damaged access point figures");
  if (slots == 0) return Done{};
  for (int i = 0; i < KEPT_SLOTS; ++i) {
    if (!(mask & (std::uint64_t{1} << i))) continue;
    if (i != TEXT_SLOT) {
      // A slot not asked for is read with no weight: it adds nothing.
      const int weight = (slots >> i) & 1 ? sign : 0;
      if (!get_bins(r, into.bins[static_cast<std::size_t>(i)], weight))
        return fail("kept statistics: damaged histogram");
      continue;
    }
    const std::uint64_t n = r.varint();
    if (r.bad || n > MAX_STANDARDS) return fail("kept statistics: damaged standards");
    for (std::uint64_t j = 0; j < n; ++j) {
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
std::int64_t year_start(std::int64_t ms) {
  const Civil c = civil_from_days(floor_div(ms, ROLLUP_DAY_MS));
  return days_from_civil(c.y, 1, 1) * ROLLUP_DAY_MS;
}
std::int64_t next_month(std::int64_t month_ms) {
  const Civil c = civil_from_days(floor_div(month_ms, ROLLUP_DAY_MS));
  return (c.m == 12 ? days_from_civil(c.y + 1, 1, 1) : days_from_civil(c.y, c.m + 1, 1)) * ROLLUP_DAY_MS;
}

RunRow run_row_of(const Measurement& m) {
  RunRow r;
  static_cast<RunRecord&>(r) = m;
  r.received_at = m.received_at_ms;
  if (!m.client_tag.empty()) r.client_tag = m.client_tag;
  return r;
}

std::string run_row_columns(int schema_version) {
  std::string list = "received_at";
  for (const RunMember& r : RUN_MEMBERS)
    if (read_by_statistics(r))
      list += ", " + (r.since > schema_version ? std::string("NULL") : std::string(r.column));
  return list + (schema_version < CLIENT_TAG_SINCE ? ", NULL" : ", client_tag");
}

namespace {
void set_from(double& slot, std::optional<double> v) { slot = v.value_or(0); }
void set_from(std::optional<double>& slot, std::optional<double> v) { slot = v; }
void set_from(std::string& slot, std::optional<std::string> v) { slot = v.value_or(std::string()); }
void set_from(std::optional<std::string>& slot, std::optional<std::string> v) { slot = std::move(v); }
}  // namespace

RunRow run_row_from(std::int64_t received_at, const std::function<std::optional<double>(int)>& number,
                    const std::function<std::optional<std::string>(int)>& text) {
  RunRow row;
  row.received_at = received_at;
  int column = 1;
  for_each_member(row, [&](const RunMember& r, auto& slot) {
    if (!read_by_statistics(r)) return;
    if constexpr (std::is_same_v<std::decay_t<decltype(slot)>, double> ||
                  std::is_same_v<std::decay_t<decltype(slot)>, std::optional<double>>)
      set_from(slot, number(column));
    else set_from(slot, text(column));
    ++column;
  });
  row.client_tag = text(column);
  return row;
}

std::optional<RollupKey> rollup_key(RollupKind kind, Grain grain, const RunRow& r) {
  const std::int64_t at = r.received_at;
  const std::int64_t start = grain == Grain::quarter ? quarter_start(at)
                             : grain == Grain::day   ? day_start(at)
                             : grain == Grain::year  ? year_start(at)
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
      k.a = r.device_wifi_standard.value_or(std::string(WIFI_STANDARDS[WIFI_UNKNOWN]));
      break;
    case RollupKind::access_point:
      if (!r.bssid) return std::nullopt;
      k.a = r.location;
      k.b = *r.bssid;
      break;
  }
  return k;
}

namespace {
std::optional<double> number_of(double v) { return v; }
std::optional<double> number_of(const std::optional<double>& v) { return v; }
template <class T>
std::optional<double> number_of(const T&) {
  return std::nullopt;
}
const std::optional<std::string>* text_of(const std::optional<std::string>& v) { return &v; }
template <class T>
const std::optional<std::string>* text_of(const T&) {
  return nullptr;
}

// Member `name` of `r` as a number (nullopt: absent or not a number).
std::optional<double> number_named(const RunRow& r, std::string_view name) {
  std::optional<double> out;
  for_each_member(r, [&](const RunMember& m, const auto& v) {
    if (m.name == name) out = number_of(v);
  });
  return out;
}

void count_link(ApLink& l, const RunRow& r, int sign, bool quarter_scores) {
  const LinkRunFigures f = link_figures_of(r);
  if (const auto dbm = link_signal_dbm(f)) l.signal.add(signal_bin(*dbm), sign);
  l.download.add(sig_bin(r.download), sign);
  const LinkRises rises = link_rises(f);
  const std::optional<double> rise = kept_rise(rises.server);
  if (rise) l.rise.add(sig_bin(*rise), sign);
  if (const auto g = kept_rise(rises.gateway)) l.gateway_rise.add(sig_bin(*g), sign);
  if (r.tx_retries_percent) l.retries.add(score_bin(*r.tx_retries_percent), sign);
  if (r.rx_rate_mbps) l.rx_rate.add(sig_bin(*r.rx_rate_mbps), sign);
  if (r.frequency_mhz)
    if (const int band = wifi_band_index(*r.frequency_mhz); band >= 0) l.bands.add(band, sign);
  if (link_lossy(f)) l.lossy += sign;
  const unsigned shows = run_shows(f);
  for (std::size_t i = 0; i < l.shows.size(); ++i)
    if (shows & (1u << i)) l.shows[i] += sign;
  if (r.client_tag) add_client(l.clients, client_id(*r.client_tag), sign);
  const int q = static_cast<int>(floor_div(r.received_at - day_start(r.received_at), QUARTER_MS));
  if (quarter_scores) quarter_bins(l.quarter_scores, q).add(score_bin(r.score), sign);
  if (rise) quarter_bins(l.quarter_rises, q).add(hour_rise_bin(*rise), sign);
}
}  // namespace

std::int32_t hour_rise_bin(double ms) {
  if (!(ms >= 0.5)) return 0;
  if (ms < 9.5) return static_cast<std::int32_t>(std::round(ms));
  const Rounded r = significant(std::min(ms, 99000.0), 2);
  if (r.e < 1) return 10;  // 9.5 up to 10: 10 ms
  return 10 + (r.e - 1) * 90 + r.m - 10;
}

double hour_rise_of_bin(std::int32_t bin) {
  if (bin < 10) return std::max(0, bin);
  const int e = (bin - 10) / 90 + 1;
  const double m = (bin - 10) % 90 + 10;
  return m * std::pow(10.0, e - 1);
}

SparseBins& quarter_bins(QuarterBins& m, int q) {
  auto it = std::lower_bound(m.begin(), m.end(), q, [](const auto& e, int key) { return e.first < key; });
  if (it == m.end() || it->first != q) it = m.emplace(it, q, SparseBins{});
  return it->second;
}

std::uint64_t client_id(std::string_view tag) {
  std::uint64_t h = 14695981039346656037ull;
  for (char ch : tag) {
    h ^= static_cast<unsigned char>(ch);
    h *= 1099511628211ull;
  }
  return h;
}

void add_client(ClientCounts& c, std::uint64_t id, std::int64_t n) {
  if (n == 0) return;
  auto it = std::lower_bound(c.begin(), c.end(), id, [](const auto& x, std::uint64_t v) { return x.first < v; });
  if (it == c.end() || it->first != id) it = c.insert(it, {id, 0});
  it->second += n;
  if (it->second == 0) c.erase(it);
}

void count_run(RunSummary& s, const RunRow& r, RollupKind kind, Grain grain, int sign, bool link,
               bool slots) {
  const unsigned here = keep_flag(kind, grain);
  s.runs += sign;
  if ((here & LAST_KEPT) && sign > 0) s.last_run = std::max(s.last_run, r.received_at);
  if (!slots) {
    if (kind == RollupKind::access_point && link) count_link(s.link, r, sign, grain != Grain::year);
    return;
  }
  bool has_rise = false;
  for_each_member(r, [&](const RunMember& m, const auto& v) {
    if (!m.rise.empty() && number_of(v)) has_rise = true;
    if (m.slot < 0 || !(m.kept & here)) return;
    if (m.slot == TEXT_SLOT) {
      const auto* t = text_of(v);
      const std::string value = t && *t ? **t : std::string(WIFI_STANDARDS[WIFI_UNKNOWN]);
      auto& n = s.standards[value];
      n += sign;
      if (n == 0) s.standards.erase(value);
      return;
    }
    std::optional<double> x = number_of(v);
    if (!x && !m.or_else.empty()) x = number_named(r, m.or_else);
    if (!x) return;
    if (const std::int32_t bin = bin_of(m, *x); bin >= 0)
      s.bins[static_cast<std::size_t>(m.slot)].add(bin, sign);
  });
  if ((here & IDLE_KEPT) && has_rise)
    if (const auto idle = number_named(r, RISE_BASELINE))
      s.bins[IDLE_SLOT].add(bin_of(RUN_MEMBERS[run_member_index(RISE_BASELINE)], *idle), sign);
  if (kind == RollupKind::access_point && link) count_link(s.link, r, sign, grain != Grain::year);
}

void add_run(RollupDelta& d, const RunRow& r, int sign) {
  static constexpr std::pair<RollupKind, Grain> KEPT[] = {
      {RollupKind::building, Grain::quarter},      {RollupKind::campus, Grain::quarter},
      {RollupKind::building, Grain::day},          {RollupKind::campus, Grain::day},
      {RollupKind::standard, Grain::day},          {RollupKind::access_point, Grain::day},
      {RollupKind::building, Grain::month},        {RollupKind::campus, Grain::month},
      {RollupKind::standard, Grain::month},        {RollupKind::access_point, Grain::month},
      {RollupKind::building, Grain::week_quarter}, {RollupKind::access_point, Grain::year},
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
