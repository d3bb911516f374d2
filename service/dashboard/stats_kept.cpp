// Dashboard statistics read from the kept statistics (see stats.h): a view
// gathers the buckets its range spans, merges their histograms and reads its
// figures from them.
#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "base/wall_clock.h"
#include "buildings_data.h"
#include "grade_bands.h"
#include "store/rollup_sql.h"
#include "store/db.h"
#include "dashboard/stats.h"
#include "dashboard/stats_parts.h"
#include "run_members.h"

namespace lumora::service {
namespace {

using nlohmann::json;

constexpr std::int64_t NO_END = INT64_MAX;
// At most this many threads read one view's access points' figures.
constexpr unsigned MAX_FIGURE_THREADS = 4;

// How a range [since, now] is read: runs in [since, day_from) one by one,
// then day buckets up to month_from, then month buckets. Views by the
// viewer's hour read quarter-hour buckets from quarter_from, and the runs
// before it one by one.
struct Cover {
  std::int64_t since = 0;
  // The defaults mean all time: with the three bounds equal, the day span and the quarter span up
  // to month_from are empty and the month span takes in everything, so no run has to be read by
  // itself.
  std::int64_t day_from = INT64_MIN, month_from = INT64_MIN, quarter_from = INT64_MIN;
};

// Rounds `since` up to the next quarter hour, day and month, in UTC, so that since <= quarter_from
// <= day_from <= month_from. For 30 January 10:07 that gives 10:15, 31 January 00:00 and 1
// February: the runs from 10:07 to midnight are read one by one, 31 January as a day bucket, and
// the rest from month buckets.
Cover cover_of(std::int64_t since) {
  Cover c;
  if (since <= 0) return c;  // all time: every month and quarter bucket
  c.since = since;
  // A start that already lies on a boundary is kept. Were a midnight start rounded up to 00:15,
  // day_from would still be midnight, the edge would hold no runs, and visit_week would lose the
  // first quarter hour.
  c.quarter_from = quarter_start(since) == since ? since : quarter_start(since) + QUARTER_MS;
  c.day_from = day_start(since) == since ? since : day_start(since) + ROLLUP_DAY_MS;
  // Worked out from day_from rather than `since`, so the month buckets begin no earlier than the
  // day buckets: if day_from is itself the first of a month, the day span is empty.
  c.month_from = month_start(c.day_from) == c.day_from ? c.day_from : next_month(month_start(c.day_from));
  return c;
}

// The runs of a range before its first whole day, read one by one.
Result<std::vector<RunRow>> read_edge(const StatsSnapshot& s, const Cover& c, const std::string* location) {
  if (c.since <= 0) return std::vector<RunRow>{};
  return read_runs(*s.db, c.since, c.day_from, location);
}

Status read_span(const StatsSnapshot& s, const BucketRange& r, const BucketVisit& visit) {
  if (r.from >= r.to) return Done{};
  return read_rollups(*s.db, r, visit);
}

// One thing a view counts: a stored bucket (its blob), or one run of the edge
// (`run`, with the key of the bucket it belongs to).
using Visit = std::function<Status(const RollupKey&, std::string_view blob, const RunRow* run)>;

// Adds what was visited to `into`, or takes it away (sign -1); an access
// point's figures for its verdict only in the parts `link` names.
Status take(RunSummary& into, const RollupKey& k, std::string_view blob, const RunRow* run, int sign = 1,
            unsigned link = 0, std::uint64_t slots = ALL_SLOTS) {
  if (run) {
    count_run(into, *run, static_cast<RollupKind>(k.kind), static_cast<Grain>(k.grain), sign, link != 0,
              slots != 0);
    return Done{};
  }
  return decode_summary(blob, into, sign, link, slots);
}

// The edge runs, each as a member of its bucket of `kind` and `grain`.
Status visit_runs(const std::vector<RunRow>& runs, RollupKind kind, Grain grain, std::int64_t before,
                  const Visit& visit) {
  for (const auto& r : runs) {
    if (r.received_at >= before) continue;
    auto key = rollup_key(kind, grain, r);
    // A run that yields no key for this kind belongs to no such bucket and is left out of the
    // view, without an error.
    if (!key) continue;
    if (auto st = visit(*key, {}, &r); !st) return st;
  }
  return Done{};
}

// Every bucket of `kind` in the range (of `a` when given), as day and month
// buckets and the edge's runs.
Status visit_whole(const StatsSnapshot& s, RollupKind kind, const Cover& c, const std::vector<RunRow>& edge,
                   const std::string* a, const Visit& visit) {
  // The null run tells the visitor that this is a stored bucket, to be decoded from its blob.
  auto stored = [&](const RollupKey& k, std::string_view blob) { return visit(k, blob, nullptr); };
  // The three reads meet without overlapping: runs before day_from, days from there to month_from,
  // months after that. Moving one bound without its neighbour would count runs twice or drop them.
  if (auto st = read_span(s, {kind, Grain::day, c.day_from, c.month_from, a}, stored); !st) return st;
  if (auto st = read_span(s, {kind, Grain::month, c.month_from, NO_END, a}, stored); !st) return st;
  return visit_runs(edge, kind, Grain::day, NO_END, visit);
}

// The same, each bucket and run with the sign to add it with, reading the
// fewer: where the range starts late in a month, that month's bucket less
// its days before the range rather than its days within it (a 30-day range
// over a campus's access points reads a few buckets each, not thirty); and
// where it starts early in a day, that day's bucket less its runs before
// the range rather than its runs within it. A reader of access points'
// links without the hours' scores (`link_only`) takes all time from their
// year buckets.
using SignedVisit =
    std::function<Status(const RollupKey&, std::string_view blob, const RunRow* run, int sign)>;
Status visit_whole_signed(const StatsSnapshot& s, RollupKind kind, const Cover& c, const std::string* a,
                          const SignedVisit& visit, bool link_only = false,
                          std::vector<RunRow>* keep_edge = nullptr) {
  auto with_sign = [&visit](int sign) {
    return [&visit, sign](const RollupKey& k, std::string_view blob) { return visit(k, blob, nullptr, sign); };
  };
  std::vector<RunRow> edge;
  int edge_sign = +1;
  // The day the range starts in, when its bucket is taken whole (less the
  // runs before the range).
  std::optional<std::int64_t> edge_day;
  if (c.since > 0 && c.since < c.day_from) {
    const std::int64_t day = c.day_from - ROLLUP_DAY_MS;
    const bool before = c.since - day < c.day_from - c.since;
    auto runs = before ? read_runs(*s.db, day, c.since, a) : read_runs(*s.db, c.since, c.day_from, a);
    if (!runs) return runs.failure();
    edge = std::move(*runs);
    if (before) {
      edge_sign = -1;
      edge_day = day;
    }
  }
  if (c.since > 0 && c.day_from < c.month_from) {
    // The month's days from the range's start up to today (later ones hold
    // no runs yet), against those before it.
    const std::int64_t month = month_start(c.day_from);
    const std::int64_t until = std::min(c.month_from, day_start(now_ms()) + ROLLUP_DAY_MS);
    const std::int64_t inside = std::max<std::int64_t>(0, until - c.day_from) / ROLLUP_DAY_MS;
    const std::int64_t before = (c.day_from - month) / ROLLUP_DAY_MS;
    if (before + 1 < inside) {
      // The month less its days before the range; a day taken whole for the
      // edge is one of them, kept by taking away only those before it.
      const std::int64_t less_until = edge_day.value_or(c.day_from);
      edge_day.reset();
      if (auto st = read_span(s, {kind, Grain::month, month, month + 1, a}, with_sign(+1)); !st) return st;
      if (auto st = read_span(s, {kind, Grain::day, month, less_until, a}, with_sign(-1)); !st) return st;
    } else if (auto st = read_span(s, {kind, Grain::day, c.day_from, c.month_from, a}, with_sign(+1)); !st) {
      return st;
    }
  }
  if (edge_day)
    if (auto st = read_span(s, {kind, Grain::day, *edge_day, c.day_from, a}, with_sign(+1)); !st) return st;
  const Grain longest = link_only && c.since <= 0 ? Grain::year : Grain::month;
  if (auto st = read_span(s, {kind, longest, c.month_from, NO_END, a}, with_sign(+1)); !st) return st;
  // The edge's runs visited where `keep_edge` then holds them (a caller
  // may keep pointers to them).
  std::vector<RunRow>& runs = keep_edge ? *keep_edge : edge;
  if (keep_edge) *keep_edge = std::move(edge);
  return visit_runs(runs, kind, Grain::day, NO_END,
                    [&visit, edge_sign](const RollupKey& k, std::string_view blob, const RunRow* r) {
                      return visit(k, blob, r, edge_sign);
                    });
}

// The range's buckets of `kind` by quarter hour of the UTC week, for the
// heat map: whole months from their week-quarter buckets, the rest of the
// range from quarter-hour buckets and the edge's runs. visit(slot, ...).
using SlotVisit = std::function<Status(int slot, const RollupKey&, std::string_view, const RunRow*)>;
Status visit_week(const StatsSnapshot& s, RollupKind kind, const Cover& c, const std::vector<RunRow>& edge,
                  const std::string* a, const SlotVisit& visit) {
  auto by_slot = [&](const RollupKey& k, std::string_view blob) -> Status {
    int slot = -1;
    // The slot is stored as text in the key's `b`. On text that is not a number, or one too large
    // for an int, from_chars leaves `slot` at -1, so the range check below reports that too.
    std::from_chars(k.b.data(), k.b.data() + k.b.size(), slot);
    if (slot < 0 || slot >= WEEK_QUARTERS)
      return fail("kept statistics: bad quarter of the week \"" + k.b + "\"");
    return visit(slot, k, blob, nullptr);
  };
  // Month buckets alone cannot tell weekdays or hours apart, so whole months come from buckets
  // that are split by slot of the week.
  if (auto st = read_span(s, {kind, Grain::week_quarter, c.month_from, NO_END, a}, by_slot); !st) return st;
  // A quarter-hour bucket carries its start time, from which its slot in the UTC week is worked
  // out.
  auto by_quarter = [&](const RollupKey& k, std::string_view blob) {
    return visit(week_quarter(k.start_ms), k, blob, nullptr);
  };
  if (auto st = read_span(s, {kind, Grain::quarter, c.quarter_from, c.month_from, a}, by_quarter); !st)
    return st;
  for (const auto& r : edge) {
    // The edge goes on to day_from, but runs from quarter_from on are already in the quarter-hour
    // buckets read above. With a start of 10:07, just the runs before 10:15 are added here; the
    // rest would count twice.
    if (r.received_at >= c.quarter_from) continue;
    if (auto key = rollup_key(kind, Grain::quarter, r))
      if (auto st = visit(week_quarter(r.received_at), *key, {}, &r); !st) return st;
  }
  return Done{};
}

// The range's buckets of `kind` by the viewer's day: `visit(day, ...)` adds
// each into that day with its sign. A viewer's day is mostly one UTC day: it
// takes that day's bucket, less the quarter hours at one end of it, which
// belong to the viewer's day before or after and go there instead (at most
// 56 quarter hours per day; none in UTC).
using DayVisit =
    std::function<Status(std::int64_t day, const RollupKey&, std::string_view, const RunRow*, int sign)>;
Status visit_local_days(const StatsSnapshot& s, RollupKind kind, const Cover& c,
                        const std::vector<RunRow>& edge, const std::string* a, int tz_minutes,
                        const DayVisit& visit) {
  const std::int64_t tz_ms = std::int64_t{tz_minutes} * 60000;
  // Shifts the time by the viewer's offset and then takes the day number. floor_div matters for
  // times that become negative: 02:00 UTC on 1970-01-01 seen from five hours west is day -1, where
  // plain division would give 0.
  auto local_day = [tz_ms](std::int64_t utc_ms) { return floor_div(utc_ms + tz_ms, ROLLUP_DAY_MS); };
  std::vector<std::int64_t> days;  // UTC days with runs, in any order
  auto whole_day = [&](const RollupKey& k, std::string_view blob) {
    // Remembered so that the quarter-hour read below is confined to days that have a stored
    // bucket.
    days.push_back(k.start_ms);
    // The whole bucket first goes to the local day with the same number as its UTC day; `move`
    // then corrects the part that belongs to a neighbour.
    return visit(floor_div(k.start_ms, ROLLUP_DAY_MS), k, blob, nullptr, +1);
  };
  // Day buckets are read through to the end, without going over to months, because a month bucket
  // cannot be split into days.
  if (auto st = read_span(s, {kind, Grain::day, c.day_from, NO_END, a}, whole_day); !st) return st;
  if (tz_ms != 0 && !days.empty()) {
    // East of UTC the last tz of each UTC day is the next local day; west,
    // the first |tz| is the local day before.
    BucketRange moved{kind, Grain::quarter, c.day_from, NO_END, a};
    // A pointer to the local list, not a copy: `days` must stay alive and unchanged until
    // read_span has returned.
    moved.days = &days;
    // At +120 minutes the quarter hours from 22:00 UTC on are moved, to the next local day. At
    // -300 minutes it is those before 05:00 UTC, to the local day before.
    if (tz_ms > 0) moved.time_of_day_from = ROLLUP_DAY_MS - tz_ms;
    else moved.time_of_day_to = -tz_ms;
    // Takes the same bucket out of one day and puts it into the other, so the total over all days
    // does not change. At +120 minutes the bucket of 22:30 UTC on 5 March leaves the 5th and joins
    // the 6th. A day can end up with zero runs this way, which is why the callers filter on
    // `runs`.
    auto move = [&](const RollupKey& k, std::string_view blob) -> Status {
      const std::int64_t own = floor_div(k.start_ms, ROLLUP_DAY_MS);
      if (auto st = visit(own, k, blob, nullptr, -1); !st) return st;
      return visit(local_day(k.start_ms), k, blob, nullptr, +1);
    };
    if (auto st = read_span(s, moved, move); !st) return st;
  }
  // Edge runs were never part of a day bucket read above, so each goes straight to its local day
  // with nothing to subtract.
  for (const auto& r : edge) {
    auto key = rollup_key(kind, Grain::day, r);
    if (key)
      if (auto st = visit(local_day(r.received_at), *key, {}, &r, +1); !st) return st;
  }
  return Done{};
}

// The score, whose bands, grades and poor share the views show, and the
// score relative to the adapter's standard.
const RunMember& SCORE = RUN_MEMBERS[run_member_index("score")];
const RunMember& ADJUSTED = RUN_MEMBERS[run_member_index("score_adjusted")];

json figure(std::optional<double> v) { return v ? json(*v) : json(nullptr); }
const Bins& bins_of(const RunSummary& s, const RunMember& r) {
  return s.bins[static_cast<std::size_t>(r.slot)];
}
json score_pct(const RunSummary& s, double p) { return figure(kept_percentile(s, SCORE, p)); }
json poor_share(const Bins& b) {
  if (b.total <= 0) return nullptr;
  return static_cast<double>(bins_below(b, score_bin(POOR_SCORE_BELOW))) / static_cast<double>(b.total);
}

// At most three standards, most common first.
json top_standards(const RunSummary& s) {
  std::vector<std::pair<std::string, std::int64_t>> list(s.standards.begin(), s.standards.end());
  // Stable, so standards with equal counts keep the order in which the summary lists them.
  std::stable_sort(list.begin(), list.end(),
                   [](const auto& x, const auto& y) { return x.second > y.second; });
  json out = json::array();
  // Entries with a count of zero or less are dropped. Sorted last, they cannot take one of the
  // three places from a standard that has runs.
  for (std::size_t i = 0; i < list.size() && i < 3; ++i)
    if (list[i].second > 0) out.push_back({{"standard", list[i].first}, {"runs", list[i].second}});
  return out;
}

// The figures `view` shows, from a summary's histograms.
json figures(const RunSummary& s, unsigned view) {
  return shown_figures([&s](const RunMember& r) { return kept_figure(s, r); }, idle_percentile(s, 0.5), view);
}

json summary_row(const std::string& name, bool listed, const RunSummary* s) {
  if (!s || s->runs <= 0) return empty_summary_row(name, listed);
  json j = {{"name", name}, {"listed", listed}};
  j.update({{"runs", s->runs},
            {"p10_score", score_pct(*s, 0.1)},
            {"poor_share", poor_share(bins_of(*s, SCORE))},
            {"standards", top_standards(*s)},
            {"last_run", s->last_run}});
  j.update(figures(*s, SHOW_BUILDINGS));
  return j;
}

// Runs `fn` within one snapshot, so all the queries of a view go through the same one. If it
// fails, the partly filled result is dropped and just the failure is returned. T has to be named
// by the caller, as it cannot be deduced from a lambda.
template <class T>
Result<T> with(StatsDb& db, const std::function<Status(const StatsSnapshot&, T&)>& fn) {
  T out{};
  auto st = with_snapshot(db, [&](const StatsSnapshot& s) { return fn(s, out); });
  if (!st) return st.failure();
  return out;
}

SqlRows query(const StatsSnapshot& s, const std::string& sql, const std::vector<SqlParam>& params) {
  return db_rows(*s.db, sql, params);
}

// Puts the grade letters into the finished body in one place, so the views do not add them
// themselves. Errors pass through unchanged.
StatsResult answer(Result<json> r) {
  if (!r) return r;
  json body = *r;
  add_grade_letters(body);
  return body;
}

// One access point's figures from its merged buckets; its building is
// `confirmed` when the registry has one, else its most common location.
ApFigures ap_figures_of(const std::string& bssid, const RunSummary& sum,
                        const std::map<std::string, std::int64_t>& locations, const std::string* confirmed,
                        int tz_minutes, bool hour_scores) {
  ApFigures a;
  a.bssid = bssid;
  if (confirmed) {
    a.building = *confirmed;
  } else {
    std::int64_t most = 0;
    for (const auto& [name, n] : locations)
      if (n > most) {
        most = n;
        a.building = name;
      }
  }
  const ApLink& l = sum.link;
  a.runs = sum.runs;
  a.clients = static_cast<std::int64_t>(l.clients.size());
  a.median_signal_dbm = bins_percentile(l.signal, 0.5, signal_of_bin);
  if (l.signal.total > 0)
    a.weak_share = static_cast<double>(bins_below(l.signal, signal_bin(DIAGNOSIS.weak_run_below_dbm))) /
                   static_cast<double>(l.signal.total);
  a.median_download = bins_percentile(l.download, 0.5, sig_value_of_bin);
  a.median_rx_rate_mbps = bins_percentile(l.rx_rate, 0.5, sig_value_of_bin);
  a.median_rise = bins_percentile(l.rise, 0.5, sig_value_of_bin);
  a.median_gateway_rise = bins_percentile(l.gateway_rise, 0.5, sig_value_of_bin);
  if (sum.runs > 0) a.lossy_share = static_cast<double>(l.lossy) / static_cast<double>(sum.runs);
  a.median_retries_percent = bins_percentile(l.retries, 0.5, score_of_bin);
  const SparseBins& bands = l.bands;
  if (bands.total > 0) a.on_2_4_share = static_cast<double>(bands.at(0)) / static_cast<double>(bands.total);
  a.fast_band_runs = bands.total - bands.at(0);
  a.shows = l.shows;
  // The viewer's hours from the quarter hours of the UTC day (the offset is
  // a whole number of quarter hours).
  std::array<std::pair<SparseBins, SparseBins>, 24> hours;
  auto local_hour = [tz_minutes](int q) {
    return static_cast<std::size_t>(((q + tz_minutes / 15) % DAY_QUARTERS + DAY_QUARTERS) % DAY_QUARTERS / 4);
  };
  for (const auto& [q, b] : l.quarter_scores) hours[local_hour(q)].first.merge(b);
  for (const auto& [q, b] : l.quarter_rises) hours[local_hour(q)].second.merge(b);
  for (int hour = 0; hour < 24; ++hour) {
    const auto& h = hours[static_cast<std::size_t>(hour)];
    if (!hour_scores) {
      if (h.second.total > 0)
        a.hours.push_back({hour, h.second.total, std::nullopt, bins_percentile(h.second, 0.5, hour_rise_of_bin),
                           h.second.total});
      continue;
    }
    if (h.first.total <= 0) continue;
    a.hours.push_back({hour, h.first.total, bins_percentile(h.first, 0.5, score_of_bin),
                       bins_percentile(h.second, 0.5, hour_rise_of_bin), h.second.total});
  }
  return a;
}

}  // namespace

Status read_ap_figures(const StatsSnapshot& s, const StatsQuery& asked, std::vector<ApFigures>& out,
                       const std::string* location, bool hour_scores) {
  const StatsQuery q = on_quarter_hours(asked);
  const Cover c = cover_of(q.since_ms);
  // The buckets and edge runs are read first, then merged and read as
  // figures on a few threads, each taking the access points of its share
  // of BSSIDs (merging thousands of buckets is most of a view's work; the
  // database is read on this thread alone).
  struct Item {
    RollupKey key;
    std::string blob;
    const RunRow* run;  // in `edge`
    int sign;
    unsigned share;
  };
  const unsigned shares = std::clamp(std::thread::hardware_concurrency(), 1u, MAX_FIGURE_THREADS);
  std::vector<Item> items;
  std::vector<RunRow> edge;
  auto st = visit_whole_signed(
      s, RollupKind::access_point, c, location,
      [&](const RollupKey& k, std::string_view blob, const RunRow* e, int sign) -> Status {
        const auto share = static_cast<unsigned>(std::hash<std::string>{}(k.b) % shares);
        items.push_back({k, std::string(blob), e, sign, share});
        return Done{};
      },
      !hour_scores, &edge);
  if (!st) return st;
  auto reg = query(s, "SELECT bssid, building FROM registry WHERE building IS NOT NULL", {});
  if (!reg) return reg.failure();
  std::map<std::string, std::string> confirmed;
  for (const auto& x : reg.value()) confirmed[x[0].get<std::string>()] = x[1].get<std::string>();

  struct Ap {
    RunSummary sum;
    std::map<std::string, std::int64_t> locations;
  };
  const unsigned parts = hour_scores ? LINK_ALL : LINK_ALL & ~LINK_QUARTER_SCORES;
  std::vector<std::vector<ApFigures>> figures_of_share(shares);
  std::vector<Status> done(shares, Done{});
  auto merge_share = [&](unsigned share) {
    std::map<std::string, Ap> aps;
    for (const Item& it : items) {
      if (it.share != share) continue;
      Ap& ap = aps[it.key.b];
      const std::int64_t before = ap.sum.runs;
      if (auto d = take(ap.sum, it.key, it.blob, it.run, it.sign, parts, 0); !d) {
        done[share] = d;
        return;
      }
      ap.locations[it.key.a] += ap.sum.runs - before;
    }
    for (const auto& [bssid, ap] : aps) {
      if (ap.sum.runs <= 0) continue;
      const auto found = confirmed.find(bssid);
      figures_of_share[share].push_back(ap_figures_of(bssid, ap.sum, ap.locations,
                                                      found == confirmed.end() ? nullptr : &found->second,
                                                      q.tz_minutes, hour_scores));
    }
  };
  auto work = [&](unsigned share) {
    try {
      merge_share(share);
    } catch (const std::exception& e) {
      done[share] = fail(std::string("diagnosis: ") + e.what());
    }
  };
  // A share whose thread cannot be started (the process at its limit of
  // threads) is merged here after the first.
  std::vector<std::thread> helpers;
  std::vector<unsigned> here = {0};
  for (unsigned share = 1; share < shares; ++share) {
    try {
      helpers.emplace_back(work, share);
    } catch (const std::system_error&) {
      here.push_back(share);
    }
  }
  for (unsigned share : here) work(share);
  for (auto& t : helpers) t.join();
  for (const Status& d : done)
    if (!d) return d;
  const std::size_t first = out.size();
  for (auto& f : figures_of_share) std::move(f.begin(), f.end(), std::back_inserter(out));
  std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(),
            [](const ApFigures& x, const ApFigures& y) { return x.bssid < y.bssid; });
  return Done{};
}

StatsResult stats_buildings(StatsDb& db, const StatsQuery& q) {
  return answer(with<json>(db, [&](const StatsSnapshot& s, json& out) -> Status {
    const Cover c = cover_of(q.since_ms);
    auto edge = read_edge(s, c, nullptr);
    if (!edge) return edge.failure();
    std::map<std::string, RunSummary> by_name;
    auto st = visit_whole(s, RollupKind::building, c, *edge, nullptr,
                          [&](const RollupKey& k, std::string_view blob, const RunRow* e) {
                            return take(by_name[k.a], k, blob, e);
                          });
    if (!st) return st;
    json list = json::array();
    for (const auto& b : CAMPUS_BUILDINGS) {
      auto it = by_name.find(b);
      list.push_back(summary_row(b, true, it == by_name.end() ? nullptr : &it->second));
      if (it != by_name.end()) by_name.erase(it);
    }
    for (const auto& [name, sum] : by_name)
      if (sum.runs > 0) list.push_back(summary_row(name, false, &sum));
    out = {{"buildings", std::move(list)}};
    return Done{};
  }));
}

StatsResult stats_building(StatsDb& db, const std::string& name, const StatsQuery& asked) {
  const StatsQuery q = on_quarter_hours(asked);
  return answer(with<json>(db, [&](const StatsSnapshot& s, json& out) -> Status {
    const Cover c = cover_of(q.since_ms);
    auto edge = read_edge(s, c, &name);
    if (!edge) return edge.failure();
    RunSummary sum;
    auto st = visit_whole(
        s, RollupKind::building, c, *edge, &name,
        [&](const RollupKey& k, std::string_view blob, const RunRow* e) { return take(sum, k, blob, e); });
    if (!st) return st;
    const bool listed = is_campus_building(name);
    if (!listed && sum.runs <= 0) {
      out = nullptr;
      return Done{};
    }
    out["summary"] = summary_row(name, listed, &sum);

    std::map<std::int64_t, RunSummary> days;
    std::map<std::pair<int, int>, RunSummary> cells;
    st = visit_local_days(s, RollupKind::building, c, *edge, &name, q.tz_minutes,
                          [&](std::int64_t day, const RollupKey& k, std::string_view blob, const RunRow* e,
                              int sign) { return take(days[day], k, blob, e, sign); });
    if (!st) return st;
    st = visit_week(s, RollupKind::building, c, *edge, &name,
                    [&](int slot, const RollupKey& k, std::string_view blob, const RunRow* e) -> Status {
                      // The viewer's offset is a whole number of quarter hours.
                      const int local =
                          ((slot + q.tz_minutes / 15) % WEEK_QUARTERS + WEEK_QUARTERS) % WEEK_QUARTERS;
                      return take(cells[{local / 96, local % 96 / 4}], k, blob, e);
                    });
    if (!st) return st;
    json daily = json::array();
    for (const auto& [day, d] : days)
      if (d.runs > 0)
        daily.push_back({{"day", day_text(day)},
                         {"runs", d.runs},
                         {"p10", score_pct(d, 0.1)},
                         {"p25", score_pct(d, 0.25)},
                         {"median", score_pct(d, 0.5)},
                         {"p75", score_pct(d, 0.75)},
                         {"p90", score_pct(d, 0.9)}});
    out["daily"] = std::move(daily);
    json heat = json::array();
    for (const auto& [cell, d] : cells)
      if (d.runs > 0)
        heat.push_back(
            {{"dow", cell.first}, {"hour", cell.second}, {"runs", d.runs}, {"median", score_pct(d, 0.5)}});
    out["heatmap"] = std::move(heat);

    json grades = json::object();
    for (const GradeBand& band : GRADE_BANDS) grades[std::string(band.letter)] = 0;
    grades[std::string(LOWEST_GRADE.letter)] = 0;
    const Bins& scores = bins_of(sum, SCORE);
    for (std::size_t i = 0; i < scores.counts.size(); ++i) {
      const std::int64_t n = scores.counts[i];
      if (n <= 0) continue;
      auto& g =
          grades[std::string(grade_band(score_of_bin(scores.lo + static_cast<std::int32_t>(i))).letter)];
      g = g.get<std::int64_t>() + n;
    }
    out["grades"] = std::move(grades);

    std::map<std::string, RunSummary> aps;
    st = visit_whole(s, RollupKind::access_point, c, *edge, &name,
                     [&](const RollupKey& k, std::string_view blob, const RunRow* e) {
                       return take(aps[k.b], k, blob, e);
                     });
    if (!st) return st;
    // Registry state and votes of the building's access points.
    const std::string of_building = "(SELECT b FROM rollups WHERE kind = 3 AND grain = 2 AND a = ?1)";
    auto reg =
        query(s, "SELECT bssid, building, confirmed_at FROM registry WHERE bssid IN " + of_building, {name});
    if (!reg) return reg.failure();
    auto vote_rows = query(s,
                           "SELECT bssid, building, COUNT(*) FROM votes WHERE bssid IN " + of_building +
                               " GROUP BY 1, 2 ORDER BY 1, 3 DESC, 2",
                           {name});
    if (!vote_rows) return vote_rows.failure();
    std::map<std::string, const SqlRow*> state;
    for (const auto& x : reg.value()) state[x[0].get<std::string>()] = &x;
    std::map<std::string, json> votes;
    for (const auto& x : vote_rows.value()) {
      json& v = votes[x[0].get<std::string>()];
      if (v.is_null()) v = json::array();
      v.push_back({{"building", x[1]}, {"votes", x[2]}});
    }
    struct Ap {
      std::string bssid;
      double median;
      const RunSummary* sum;
    };
    std::vector<ApFigures> figures_of_all;  // over their runs here, this building their peers
    if (auto read = read_ap_figures(s, q, figures_of_all, &name, false); !read) return read;
    std::map<std::string, std::string> cause;
    for (const ApVerdict& v : diagnose(figures_of_all).access_points)
      cause[v.bssid] = std::string(ap_cause_code(v.cause));
    std::vector<Ap> order;
    for (const auto& [bssid, a] : aps)
      if (a.runs > 0) order.push_back({bssid, kept_percentile(a, SCORE, 0.5).value_or(0), &a});
    std::stable_sort(order.begin(), order.end(),
                     [](const Ap& x, const Ap& y) { return x.median < y.median; });
    json list = json::array();
    for (const auto& ap : order) {
      const auto it = state.find(ap.bssid);
      json& v = votes[ap.bssid];
      json row = {{"bssid", ap.bssid},
                  {"runs", ap.sum->runs},
                  {"last_run", ap.sum->last_run},
                  {"registry_building", it == state.end() ? json(nullptr) : (*it->second)[1]},
                  {"confirmed_at", it == state.end() ? json(nullptr) : (*it->second)[2]},
                  {"votes", v.is_null() ? json::array() : v}};
      row.update(figures(*ap.sum, SHOW_AP));
      row["cause"] = cause[ap.bssid];
      list.push_back(std::move(row));
    }
    out["access_points"] = std::move(list);
    return Done{};
  }));
}

StatsResult stats_campus(StatsDb& db, const StatsQuery& asked, int min_ap_runs) {
  const StatsQuery q = on_quarter_hours(asked);
  return answer(with<json>(db, [&](const StatsSnapshot& s, json& out) -> Status {
    const Cover c = cover_of(q.since_ms);
    auto edge = read_edge(s, c, nullptr);
    if (!edge) return edge.failure();
    RunSummary all;
    auto st = visit_whole(
        s, RollupKind::campus, c, *edge, nullptr,
        [&](const RollupKey& k, std::string_view blob, const RunRow* e) { return take(all, k, blob, e); });
    if (!st) return st;
    out["summary"] = {{"runs", all.runs},
                      {"poor_share", poor_share(bins_of(all, SCORE))},
                      {"poor_share_adjusted", poor_share(bins_of(all, ADJUSTED))}};
    out["summary"].update(figures(all, SHOW_CAMPUS));

    std::map<std::int64_t, RunSummary> days;
    st = visit_local_days(s, RollupKind::campus, c, *edge, nullptr, q.tz_minutes,
                          [&](std::int64_t day, const RollupKey& k, std::string_view blob, const RunRow* e,
                              int sign) { return take(days[day], k, blob, e, sign); });
    if (!st) return st;
    json daily = json::array();
    for (const auto& [day, d] : days)
      if (d.runs > 0)
        daily.push_back({{"day", day_text(day)},
                         {"runs", d.runs},
                         {"median_score", score_pct(d, 0.5)},
                         {"median_adjusted", figure(kept_percentile(d, ADJUSTED, 0.5))}});
    out["daily"] = std::move(daily);

    std::map<std::string, RunSummary> standards;
    st = visit_whole(s, RollupKind::standard, c, *edge, nullptr,
                     [&](const RollupKey& k, std::string_view blob, const RunRow* e) {
                       return take(standards[k.a], k, blob, e);
                     });
    if (!st) return st;
    std::vector<std::pair<std::string, const RunSummary*>> by_runs;
    for (const auto& [name, sum] : standards)
      if (sum.runs > 0) by_runs.emplace_back(name, &sum);
    std::stable_sort(by_runs.begin(), by_runs.end(),
                     [](const auto& x, const auto& y) { return x.second->runs > y.second->runs; });
    json list = json::array();
    for (const auto& [name, sum] : by_runs)
      list.push_back({{"standard", name},
                      {"runs", sum->runs},
                      {"median_score", score_pct(*sum, 0.5)},
                      {"median_adjusted", figure(kept_percentile(*sum, ADJUSTED, 0.5))},
                      {"poor_share", poor_share(bins_of(*sum, SCORE))},
                      {"poor_share_adjusted", poor_share(bins_of(*sum, ADJUSTED))}});
    out["standards"] = std::move(list);

    // Access points over every building: the lowest medians among those
    // with enough runs, each named by the first building it was seen in.
    struct Ap {
      RunSummary sum;
      std::string location;
    };
    std::map<std::string, Ap> aps;
    st = visit_whole(s, RollupKind::access_point, c, *edge, nullptr,
                     [&](const RollupKey& k, std::string_view blob, const RunRow* e) -> Status {
                       Ap& ap = aps[k.b];
                       const std::int64_t before = ap.sum.runs;
                       if (auto d = take(ap.sum, k, blob, e); !d) return d;
                       if (ap.sum.runs > before && (ap.location.empty() || k.a < ap.location))
                         ap.location = k.a;
                       return Done{};
                     });
    if (!st) return st;
    struct Worst {
      std::string bssid;
      const Ap* ap;
      double median;
    };
    std::vector<Worst> worst;
    for (const auto& [bssid, ap] : aps)
      if (ap.sum.runs >= min_ap_runs && ap.sum.runs > 0)
        worst.push_back({bssid, &ap, kept_percentile(ap.sum, SCORE, 0.5).value_or(0)});
    std::sort(worst.begin(), worst.end(), [](const Worst& x, const Worst& y) {
      if (x.median != y.median) return x.median < y.median;
      if (x.ap->sum.runs != y.ap->sum.runs) return x.ap->sum.runs > y.ap->sum.runs;
      return x.bssid < y.bssid;
    });
    if (worst.size() > 10) worst.resize(10);
    std::string in;
    std::vector<SqlParam> params;
    for (const auto& w : worst) {
      in += (in.empty() ? "?" : ", ?") + std::to_string(params.size() + 1);
      params.emplace_back(w.bssid);
    }
    std::map<std::string, json> registered;
    if (!worst.empty()) {
      auto reg = query(s, "SELECT bssid, building FROM registry WHERE bssid IN (" + in + ")", params);
      if (!reg) return reg.failure();
      for (const auto& x : reg.value()) registered[x[0].get<std::string>()] = x[1];
    }
    json wl = json::array();
    for (const auto& w : worst) {
      auto it = registered.find(w.bssid);
      wl.push_back({{"bssid", w.bssid},
                    {"location", w.ap->location},
                    {"runs", w.ap->sum.runs},
                    {"median_score", score_pct(w.ap->sum, 0.5)},
                    {"registry_building", it == registered.end() ? json(nullptr) : it->second}});
    }
    out["worst_access_points"] = std::move(wl);

    // Access points whose latency rises most under load, among those with
    // enough runs that measured it.
    std::vector<LoadedAp> loaded;
    for (const auto& [bssid, ap] : aps)
      if (const std::int64_t idle = ap.sum.bins[IDLE_SLOT].total; idle >= min_ap_runs && idle > 0)
        loaded.push_back({bssid, ap.location, idle, figures(ap.sum, SHOW_WORST_LOADED), nullptr});
    json loaded_list = worst_loaded_list(loaded);
    std::string named;
    std::vector<SqlParam> names;
    for (const auto& row : loaded_list) {
      named += (named.empty() ? "?" : ", ?") + std::to_string(names.size() + 1);
      names.emplace_back(row["bssid"].get<std::string>());
    }
    if (!names.empty()) {
      auto reg = query(s, "SELECT bssid, building FROM registry WHERE bssid IN (" + named + ")", names);
      if (!reg) return reg.failure();
      std::map<std::string, json> found;
      for (const auto& x : reg.value()) found[x[0].get<std::string>()] = x[1];
      for (auto& row : loaded_list) {
        auto it = found.find(row["bssid"].get<std::string>());
        row["registry_building"] = it == found.end() ? json(nullptr) : it->second;
      }
    }
    out["worst_loaded_access_points"] = std::move(loaded_list);
    return Done{};
  }));
}

}  // namespace lumora::service
