// The dashboard's views computed from the runs themselves, as SQL over the
// collection: exact, and seconds at a million runs. The kept statistics the
// dashboard serves are compared against these. The queries are written
// once; the dialects differ only in the percentile expression.
#include "exact_stats.h"

#include <algorithm>
#include <map>
#include <vector>

#include "buildings_data.h"
#include "dashboard/stats_parts.h"
#include "grade_bands.h"
#include "store/rollup_sql.h"

namespace lumora::test {

using namespace lumora::service;
using nlohmann::json;

namespace {

using Param = SqlParam;
using Row = SqlRow;
using Rows = SqlRows;

// SQL text of the p-th percentile of `expr` in an aggregate query.
std::string pct(SqlDialect d, const std::string& expr, const char* p) {
  if (d == SqlDialect::Sqlite) return "lumora_percentile(" + expr + ", " + p + ")";
  return std::string("percentile_cont(") + p + ") WITHIN GROUP (ORDER BY " + expr + ")";
}

// Every query reads the runs of its range as `m`, selected by this query on
// parameter 1. A range is cut through the index on received_at; over all
// time the index would only add a lookup per row, so the unary plus keeps the
// planner off it. With `location` (a parameter marker) the runs are those of
// one building, cut through the index on (location, received_at).
// Only the columns the statistics read are copied (RUN_ROW_COLUMNS, those
// the kept statistics count too): a run's other members would more than
// double what is materialised.

std::string runs_select(const StatsQuery& q, const std::string& location) {
  const std::string cols = std::string("SELECT ") + RUN_ROW_COLUMNS + " FROM measurements ";
  if (!location.empty()) return cols + "WHERE location = " + location + " AND received_at >= ?1";
  return cols + (q.since_ms > 0 ? "WHERE received_at >= ?1" : "WHERE +received_at >= ?1");
}

// Whether the runs are copied once into a temporary table `m` that every
// query of the statistic then reads, rather than selected again by each
// query. Over all time and every building a copy costs more than the scans it
// saves, so those queries keep reading the table.
bool copies_runs(const StatsQuery& q, const std::string& location) {
  return q.since_ms > 0 || !location.empty();
}

// Prefix defining `m` for a campus-wide query: empty when the runs are
// copied, else a WITH clause over the whole table. One building's runs are
// always copied.
std::string with_runs(const StatsQuery& q) {
  if (copies_runs(q, "")) return {};
  return "WITH m AS (" + runs_select(q, "") + ") ";
}

using Query = std::pair<std::string, std::vector<Param>>;

// Done when every query succeeded, else the first one's failure.
Status all_ran(const std::vector<Rows>& r) {
  for (const auto& x : r)
    if (!x) return x.failure();
  return Done{};
}

// Runs several queries on the reference's connection, in order; stops at
// the first error. With `runs`, its rows are first copied into the
// temporary table `m` the queries read, and all of them see one snapshot of
// the database.
std::vector<Rows> run(ExactStats& db, const std::vector<Query>& queries, const Query* runs = nullptr) {
  DbConn& c = db.c;
  std::vector<Rows> out;
  const bool lite = c.ops->dialect == SqlDialect::Sqlite;
  if (runs) {
    Rows copied = db_rows(c, lite ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ");
    if (copied)
      copied = db_rows(c, (lite ? "CREATE TEMP TABLE m AS " : "INSERT INTO m ") + runs->first, runs->second);
    if (!copied) out.push_back(std::move(copied));
  }
  for (const auto& [sql, params] : queries) {
    if (!out.empty() && !out.back()) break;
    out.push_back(db_rows(c, sql, params));
  }
  if (runs) {
    // Ends the snapshot and empties the copy (PostgreSQL empties it at the
    // end of the transaction).
    if (lite) (void)db_rows(c, "DROP TABLE IF EXISTS temp.m");
    (void)db_rows(c, lite || all_ran(out) ? "COMMIT" : "ROLLBACK");
  }
  return out;
}

// run() for one statistic's queries over the runs of `q` (of one building when
// `location` names its parameter marker), with the parameters `params`.
std::vector<Rows> run_over_runs(ExactStats& db, const StatsQuery& q, const std::string& location,
                                const std::vector<Param>& params, const std::vector<Query>& queries) {
  if (!copies_runs(q, location)) return run(db, queries);
  const Query runs{runs_select(q, location), params};
  return run(db, queries, &runs);
}

// The grade letter of `column`, from the one table of bands.
std::string grade_sql(const std::string& column) {
  std::string sql = "CASE";
  for (const GradeBand& band : GRADE_BANDS)
    sql += " WHEN " + column + " >= " + std::to_string(band.at_least) + " THEN '" + std::string(band.letter) +
           "'";
  return sql + " ELSE '" + std::string(LOWEST_GRADE.letter) + "' END";
}

// The share of runs whose `column` is graded D or F.
std::string poor_share_sql(const std::string& column) {
  return "AVG(CASE WHEN " + column + " < " + std::to_string(POOR_SCORE_BELOW) + " THEN 1.0 ELSE 0.0 END)";
}

// The idle latency of the runs that measured latency under load: the
// baseline an increase is read against.
constexpr const char* IDLE_OF_LOADED =
    "CASE WHEN download_latency_loaded IS NOT NULL OR upload_latency_loaded IS NOT NULL THEN latency END";

// Four columns: the medians of latency under load (download, upload), of
// the idle latency of the runs that measured it, and of the signal.
std::string loaded_sql(SqlDialect d) {
  return pct(d, "download_latency_loaded", "0.5") + ", " + pct(d, "upload_latency_loaded", "0.5") + ", " +
         pct(d, IDLE_OF_LOADED, "0.5") + ", " + pct(d, "signal", "0.5");
}

// A run's Wi-Fi band as its place in WIFI_BANDS (NULL in none).
std::string band_sql() {
  std::string sql = "CASE";
  for (std::size_t i = 0; i < std::size(WIFI_BANDS); ++i)
    sql += " WHEN frequency_mhz BETWEEN " + std::to_string(static_cast<int>(WIFI_BANDS[i].from_mhz)) +
           " AND " + std::to_string(static_cast<int>(WIFI_BANDS[i].to_mhz)) + " THEN " + std::to_string(i);
  return sql + " END";
}

// Each access point's values of `expr` with their runs, most common first
// (the lowest value first among equals): the first row of a BSSID is its
// most common value.
std::string most_common_sql(const std::string& expr) {
  return "SELECT bssid, " + expr + ", COUNT(*) FROM m WHERE bssid IS NOT NULL AND " + expr +
         " IS NOT NULL GROUP BY 1, 2 ORDER BY 1, 3 DESC, 2";
}

// BSSID -> its most common value, from the rows of most_common_sql.
std::map<std::string, double> most_common_of(const Rows& rows) {
  std::map<std::string, double> out;
  for (const auto& r : rows.value()) out.emplace(r[0].get<std::string>(), r[1].get<double>());
  return out;
}

std::optional<double> number_in(const Row& r, std::size_t i) {
  return r[i].is_number() ? std::optional<double>(r[i].get<double>()) : std::nullopt;
}
std::optional<double> value_in(const std::map<std::string, double>& of, const std::string& bssid) {
  const auto it = of.find(bssid);
  return it == of.end() ? std::nullopt : std::optional<double>(it->second);
}

// The figures `view` shows, from each member's median (or most common
// value) by name; a member not named has none.
json figures_by_member(const std::map<std::string_view, std::optional<double>>& by_member,
                       std::optional<double> idle, unsigned view) {
  return shown_figures(
      [&](const RunMember& m) {
        const auto found = by_member.find(m.name);
        return found == by_member.end() ? std::nullopt : found->second;
      },
      idle, view);
}

// Summary columns shared by the building table and one building's header.
// `prefix` defines `m` (see with_runs).
std::string summary_sql(SqlDialect d, const std::string& prefix) {
  return prefix + "SELECT location, COUNT(*), " + pct(d, "score", "0.5") + ", " + pct(d, "score", "0.1") +
         ", " + pct(d, "download", "0.5") + ", " + pct(d, "upload", "0.5") + ", " + pct(d, "latency", "0.5") +
         ", " + poor_share_sql("score") + ", MAX(received_at), " + loaded_sql(d) +
         " FROM m GROUP BY location";
}

std::string standards_sql(const std::string& prefix) {
  return prefix +
         "SELECT location, COALESCE(device_wifi_standard, 'unknown'), COUNT(*) FROM m "
         "GROUP BY 1, 2 ORDER BY 1, 3 DESC, 2";
}

// The loaded-latency figures from the four columns of loaded_sql at `at`.
json loaded_figures(const Row* r, std::size_t at) {
  if (!r) return loaded_latency_figures(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  auto value = [&](std::size_t i) {
    const json& v = (*r)[at + i];
    return v.is_number() ? std::optional<double>(v.get<double>()) : std::nullopt;
  };
  return loaded_latency_figures(value(0), value(1), value(2), value(3));
}

json summary_row(const std::string& name, bool listed, const Row* r, const json& standards) {
  if (!r) return empty_summary_row(name, listed);
  json j = {{"name", name}, {"listed", listed}};
  const Row& x = *r;
  j.update({{"runs", x[1]},
            {"median_score", x[2]},
            {"p10_score", x[3]},
            {"median_download", x[4]},
            {"median_upload", x[5]},
            {"median_latency", x[6]},
            {"poor_share", x[7]},
            {"standards", standards.is_null() ? json::array() : standards},
            {"last_run", x[8]}});
  j.update(loaded_figures(r, 9));
  return j;
}

// location -> [{"standard","runs"}], at most three, most common first.
std::map<std::string, json> standards_by_location(const Rows& rows) {
  std::map<std::string, json> out;
  for (const auto& r : rows.value()) {
    json& list = out[r[0].get<std::string>()];
    if (list.is_null()) list = json::array();
    if (list.size() < 3) list.push_back({{"standard", r[1]}, {"runs", r[2]}});
  }
  return out;
}

// The p-th percentile of `v` (sorted here), interpolated as percentile_cont.
std::optional<double> exact_pct(std::vector<double> v, double p) {
  if (v.empty()) return std::nullopt;
  std::sort(v.begin(), v.end());
  const double pos = p * static_cast<double>(v.size() - 1);
  const auto lo = static_cast<std::size_t>(pos);
  if (lo + 1 >= v.size()) return v[lo];
  return v[lo] + (v[lo + 1] - v[lo]) * (pos - static_cast<double>(lo));
}

std::optional<double> share(std::int64_t part, std::int64_t of) {
  if (of <= 0) return std::nullopt;
  return static_cast<double>(part) / static_cast<double>(of);
}

// One access point's figures from its runs, each read by the per-run rule.
ApFigures ap_from_runs(const std::string& bssid, const std::vector<RunRow>& runs,
                       const std::string* confirmed, int tz_minutes) {
  ApFigures a;
  a.bssid = bssid;
  a.runs = static_cast<std::int64_t>(runs.size());
  std::map<std::string, std::int64_t> locations, clients;
  std::vector<double> signal, download, rx, rise, gateway, retries;
  std::int64_t weak = 0, lossy = 0, bands = 0, on_2_4 = 0, fast = 0;
  struct Hour {
    std::vector<double> scores, rises;
  };
  std::map<int, Hour> hours;
  const std::int64_t tz_ms = std::int64_t{tz_minutes} * 60000;
  for (const RunRow& r : runs) {
    ++locations[r.location];
    if (r.client_tag) ++clients[*r.client_tag];
    const LinkRunFigures f = link_figures_of(r);
    if (const auto dbm = link_signal_dbm(f)) {
      signal.push_back(*dbm);
      weak += *dbm < DIAGNOSIS.weak_run_below_dbm;
    }
    download.push_back(r.download);
    if (r.rx_rate_mbps) rx.push_back(*r.rx_rate_mbps);
    const LinkRises rises = link_rises(f);
    const auto run_rise = kept_rise(rises.server);
    if (run_rise) rise.push_back(*run_rise);
    if (const auto g = kept_rise(rises.gateway)) gateway.push_back(*g);
    if (r.tx_retries_percent) retries.push_back(*r.tx_retries_percent);
    lossy += link_lossy(f);
    if (r.frequency_mhz && wifi_band_index(*r.frequency_mhz) >= 0) {
      ++bands;
      on_2_4 += wifi_band_index(*r.frequency_mhz) == 0;
      fast += wifi_band_index(*r.frequency_mhz) > 0;
    }
    const unsigned shows = run_shows(f);
    for (std::size_t i = 0; i < AP_SHOWN_CAUSES; ++i) a.shows[i] += (shows >> i) & 1u;
    const auto local = ((r.received_at + tz_ms) % 86400000 + 86400000) % 86400000;
    Hour& h = hours[static_cast<int>(local / 3600000)];
    h.scores.push_back(r.score);
    // An hour's rises are kept to two digits (hour_rise_bin).
    if (run_rise) h.rises.push_back(hour_rise_of_bin(hour_rise_bin(*run_rise)));
  }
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
  a.clients = static_cast<std::int64_t>(clients.size());
  a.median_signal_dbm = exact_pct(signal, 0.5);
  a.weak_share = share(weak, static_cast<std::int64_t>(signal.size()));
  a.median_download = exact_pct(download, 0.5);
  a.median_rx_rate_mbps = exact_pct(rx, 0.5);
  a.median_rise = exact_pct(rise, 0.5);
  a.median_gateway_rise = exact_pct(gateway, 0.5);
  a.lossy_share = share(lossy, a.runs);
  a.median_retries_percent = exact_pct(retries, 0.5);
  a.on_2_4_share = share(on_2_4, bands);
  a.fast_band_runs = fast;
  for (const auto& [hour, h] : hours)
    a.hours.push_back({hour, static_cast<std::int64_t>(h.scores.size()), exact_pct(h.scores, 0.5),
                       exact_pct(h.rises, 0.5), static_cast<std::int64_t>(h.rises.size())});
  return a;
}

}  // namespace

Result<std::vector<ApFigures>> exact_ap_figures(ExactStats& db, const StatsQuery& q,
                                                const std::string* location) {
  std::map<std::string, std::vector<RunRow>> by_bssid;
  std::vector<SqlParam> params = {q.since_ms};
  if (location) params.emplace_back(*location);
  auto read = db_run(db.c,
                     std::string("SELECT ") + RUN_ROW_COLUMNS +
                         " FROM measurements WHERE received_at >= ?1 AND bssid IS NOT NULL" +
                         (location ? " AND location = ?2" : ""),
                     params, [&](const DbRow& row) -> Status {
                       RunRow r = stored_run_row(row);
                       by_bssid[*r.bssid].push_back(std::move(r));
                       return Done{};
                     });
  if (!read) return read.failure();
  auto reg = db_rows(db.c, "SELECT bssid, building FROM registry WHERE building IS NOT NULL");
  if (!reg) return reg.failure();
  std::map<std::string, std::string> confirmed;
  for (const auto& x : reg.value()) confirmed[x[0].get<std::string>()] = x[1].get<std::string>();
  std::vector<ApFigures> out;
  for (const auto& [bssid, runs] : by_bssid) {
    const auto it = confirmed.find(bssid);
    out.push_back(ap_from_runs(bssid, runs, it == confirmed.end() ? nullptr : &it->second, q.tz_minutes));
  }
  return out;
}

Result<std::vector<json>> exact_ap_figures_json(ExactStats& db, const StatsQuery& q) {
  auto aps = exact_ap_figures(db, q);
  if (!aps) return aps.failure();
  std::vector<json> out;
  for (const ApFigures& a : *aps) out.push_back(ap_figures_json(a));
  return out;
}

StatsResult exact_diagnosis(ExactStats& db, const StatsQuery& q) {
  auto aps = exact_ap_figures(db, q);
  if (!aps) return aps.failure();
  return diagnosis_json(diagnose(*aps));
}

Result<ExactStats> open_exact_stats(const std::string& url) {
  const DatabaseAddress at = parse_database_address(url);
  DbOptions o;
  o.read_only = true;
  o.statistics = true;
  o.statement_timeout_ms = 60000;
  // The session's table for a statistic's runs: filled inside a statistic's
  // transaction and emptied when it ends, so that read-only sessions can use it.
  if (at.postgresql)
    o.setup = std::string("CREATE TEMP TABLE m ON COMMIT DELETE ROWS AS SELECT ") + RUN_ROW_COLUMNS +
              " FROM measurements WITH NO DATA; SET default_transaction_read_only = on";
  auto c = db_open(at, o);
  if (!c) return c.failure();
  return ExactStats{std::move(c).take()};
}

StatsResult exact_buildings(ExactStats& db, const StatsQuery& q) {
  const SqlDialect d = db.c.ops->dialect;
  const std::string w = with_runs(q);
  auto r = run_over_runs(db, q, "", {q.since_ms},
                         {{summary_sql(d, w), {q.since_ms}}, {standards_sql(w), {q.since_ms}}});
  if (auto ran = all_ran(r); !ran) return ran.failure();
  std::map<std::string, const Row*> by_name;
  for (const auto& row : r[0].value()) by_name[row[0].get<std::string>()] = &row;
  auto standards = standards_by_location(r[1]);
  json list = json::array();
  for (const auto& b : CAMPUS_BUILDINGS) {
    auto it = by_name.find(b);
    list.push_back(summary_row(b, true, it == by_name.end() ? nullptr : it->second, standards[b]));
    if (it != by_name.end()) by_name.erase(it);
  }
  for (const auto& [name, row] : by_name) list.push_back(summary_row(name, false, row, standards[name]));
  json out = {{"buildings", std::move(list)}};
  add_grade_letters(out);
  return out;
}

StatsResult exact_building(ExactStats& db, const std::string& name, const StatsQuery& q) {
  const SqlDialect d = db.c.ops->dialect;
  // The queries read the building's copied runs, selected by range and name.
  const std::int64_t tz_ms = std::int64_t{q.tz_minutes} * 60000;
  const std::string local = "(received_at + ?1)";
  const std::vector<Param> tz = {tz_ms};
  auto r = run_over_runs(
      db, q, "?2", {q.since_ms, name},
      {
          {summary_sql(d, ""), {}},
          {standards_sql(""), {}},
          {"SELECT " + local + " / 86400000, COUNT(*), " + pct(d, "score", "0.1") + ", " +
               pct(d, "score", "0.25") + ", " + pct(d, "score", "0.5") + ", " + pct(d, "score", "0.75") +
               ", " + pct(d, "score", "0.9") + " FROM m GROUP BY 1 ORDER BY 1",
           tz},
          {"SELECT (" + local + " / 86400000 + 4) % 7, (" + local + " % 86400000) / 3600000, COUNT(*), " +
               pct(d, "score", "0.5") + " FROM m GROUP BY 1, 2 ORDER BY 1, 2",
           tz},
          {"SELECT " + grade_sql("score") + ", COUNT(*) FROM m GROUP BY 1", {}},
          {"SELECT bssid, COUNT(*), " + pct(d, "score", "0.5") + ", MAX(received_at), " + loaded_sql(d) +
               ", " + pct(d, "signal_dbm", "0.5") + ", " + pct(d, "rx_rate_mbps", "0.5") +
               " FROM m WHERE bssid IS NOT NULL GROUP BY bssid ORDER BY 3, 1",
           {}},
          {"SELECT bssid, building, confirmed_at FROM registry WHERE bssid IN (SELECT bssid FROM m)", {}},
          {"SELECT bssid, building, COUNT(*) FROM votes WHERE bssid IN (SELECT bssid FROM m) "
           "GROUP BY 1, 2 ORDER BY 1, 3 DESC, 2",
           {}},
          {most_common_sql(band_sql()), {}},
          {most_common_sql("channel_width_mhz"), {}},
      });
  if (auto ran = all_ran(r); !ran) return ran.failure();
  const bool listed = is_campus_building(name);
  if (!listed && r[0].value().empty()) return json(nullptr);

  json out;
  auto standards = standards_by_location(r[1]);
  out["summary"] =
      summary_row(name, listed, r[0].value().empty() ? nullptr : &r[0].value()[0], standards[name]);
  json daily = json::array();
  for (const auto& x : r[2].value())
    daily.push_back({{"day", day_text(x[0].get<std::int64_t>())},
                     {"runs", x[1]},
                     {"p10", x[2]},
                     {"p25", x[3]},
                     {"median", x[4]},
                     {"p75", x[5]},
                     {"p90", x[6]}});
  out["daily"] = std::move(daily);
  json heat = json::array();
  for (const auto& x : r[3].value())
    heat.push_back({{"dow", x[0]}, {"hour", x[1]}, {"runs", x[2]}, {"median", x[3]}});
  out["heatmap"] = std::move(heat);
  json grades = json::object();
  for (const GradeBand& band : GRADE_BANDS) grades[std::string(band.letter)] = 0;
  grades[std::string(LOWEST_GRADE.letter)] = 0;
  for (const auto& x : r[4].value()) grades[x[0].get<std::string>()] = x[1];
  out["grades"] = std::move(grades);
  std::map<std::string, const Row*> reg;
  for (const auto& x : r[6].value()) reg[x[0].get<std::string>()] = &x;
  std::map<std::string, json> votes;
  for (const auto& x : r[7].value()) {
    json& v = votes[x[0].get<std::string>()];
    if (v.is_null()) v = json::array();
    v.push_back({{"building", x[1]}, {"votes", x[2]}});
  }
  const auto bands = most_common_of(r[8]), widths = most_common_of(r[9]);
  auto figures = exact_ap_figures(db, q, &name);
  if (!figures) return figures.failure();
  std::map<std::string, std::string> cause;
  for (const ApVerdict& v : diagnose(*figures).access_points)
    cause[v.bssid] = std::string(ap_cause_code(v.cause));
  json aps = json::array();
  for (const auto& x : r[5].value()) {
    const std::string bssid = x[0].get<std::string>();
    const auto it = reg.find(bssid);
    json& v = votes[bssid];
    json ap = {{"bssid", bssid},
               {"runs", x[1]},
               {"median_score", x[2]},
               {"last_run", x[3]},
               {"registry_building", it == reg.end() ? json(nullptr) : (*it->second)[1]},
               {"confirmed_at", it == reg.end() ? json(nullptr) : (*it->second)[2]},
               {"votes", v.is_null() ? json::array() : v}};
    // The figures by member: the score, latency under load, the signal
    // (percent and dBm), the rx PHY rate and the most common band and width.
    ap.update(figures_by_member({{"score", number_in(x, 2)},
                                 {"download_latency_loaded", number_in(x, 4)},
                                 {"upload_latency_loaded", number_in(x, 5)},
                                 {"signal", number_in(x, 7)},
                                 {"signal_dbm", number_in(x, 8)},
                                 {"rx_rate_mbps", number_in(x, 9)},
                                 {"frequency_mhz", value_in(bands, bssid)},
                                 {"channel_width_mhz", value_in(widths, bssid)}},
                                number_in(x, 6), SHOW_AP));
    ap["cause"] = cause[bssid];
    aps.push_back(std::move(ap));
  }
  out["access_points"] = std::move(aps);
  add_grade_letters(out);
  return out;
}

StatsResult exact_campus(ExactStats& db, const StatsQuery& q, int min_ap_runs) {
  const SqlDialect d = db.c.ops->dialect;
  const std::string w = with_runs(q);
  const std::int64_t tz_ms = std::int64_t{q.tz_minutes} * 60000;
  // The hardware-relative score; where the adapter was not recognised there
  // is no ceiling to relate to and it equals the absolute score.
  const std::string rel = "COALESCE(score_adjusted, score)";
  const std::string shares = poor_share_sql("score") + ", " + poor_share_sql(rel);
  auto r = run_over_runs(
      db, q, "", {q.since_ms},
      {
          {w + "SELECT COUNT(*), " + pct(d, "score", "0.5") + ", " + pct(d, rel, "0.5") + ", " + shares +
               ", " + loaded_sql(d) + " FROM m",
           {q.since_ms}},
          {w + "SELECT (received_at + ?2) / 86400000, COUNT(*), " + pct(d, "score", "0.5") + ", " +
               pct(d, rel, "0.5") + " FROM m GROUP BY 1 ORDER BY 1",
           {q.since_ms, tz_ms}},
          {w + "SELECT COALESCE(device_wifi_standard, 'unknown'), COUNT(*), " + pct(d, "score", "0.5") +
               ", " + pct(d, rel, "0.5") + ", " + shares + " FROM m GROUP BY 1 ORDER BY 2 DESC, 1",
           {q.since_ms}},
          {w +
               "SELECT a.bssid, a.location, a.runs, a.median, r.building FROM (SELECT bssid, "
               "MIN(location) AS location, COUNT(*) AS runs, " +
               pct(d, "score", "0.5") +
               " AS median"
               " FROM m WHERE bssid IS NOT NULL GROUP BY bssid HAVING COUNT(*) >= ?2) a "
               "LEFT JOIN registry r ON r.bssid = a.bssid "
               "ORDER BY a.median, a.runs DESC, a.bssid LIMIT 10",
           {q.since_ms, std::int64_t{min_ap_runs}}},
          {w +
               "SELECT a.bssid, a.location, a.runs, a.dl, a.ul, a.idle, a.sig, r.building, a.dbm, a.rx FROM "
               "(SELECT "
               "bssid, "
               "MIN(location) AS location, COUNT(" +
               std::string(IDLE_OF_LOADED) + ") AS runs, " + pct(d, "download_latency_loaded", "0.5") +
               " AS dl, " + pct(d, "upload_latency_loaded", "0.5") + " AS ul, " +
               pct(d, IDLE_OF_LOADED, "0.5") + " AS idle, " + pct(d, "signal", "0.5") + " AS sig, " +
               pct(d, "signal_dbm", "0.5") + " AS dbm, " + pct(d, "rx_rate_mbps", "0.5") +
               " AS rx FROM m WHERE bssid IS NOT NULL GROUP BY bssid HAVING COUNT(" + IDLE_OF_LOADED +
               ") >= ?2) a LEFT JOIN registry r ON r.bssid = a.bssid",
           {q.since_ms, std::int64_t{min_ap_runs}}},
          {w + most_common_sql(band_sql()), {q.since_ms}},
          {w + most_common_sql("channel_width_mhz"), {q.since_ms}},
      });
  if (auto ran = all_ran(r); !ran) return ran.failure();
  json out;
  const Row& s = r[0].value().at(0);
  out["summary"] = {{"runs", s[0]},
                    {"median_score", s[1]},
                    {"median_adjusted", s[2]},
                    {"poor_share", s[3]},
                    {"poor_share_adjusted", s[4]}};
  json campus_loaded = loaded_figures(&s, 5);
  campus_loaded.erase("median_signal");  // the campus view shows no signal
  out["summary"].update(campus_loaded);
  json daily = json::array();
  for (const auto& x : r[1].value())
    daily.push_back({{"day", day_text(x[0].get<std::int64_t>())},
                     {"runs", x[1]},
                     {"median_score", x[2]},
                     {"median_adjusted", x[3]}});
  out["daily"] = std::move(daily);
  json standards = json::array();
  for (const auto& x : r[2].value())
    standards.push_back({{"standard", x[0]},
                         {"runs", x[1]},
                         {"median_score", x[2]},
                         {"median_adjusted", x[3]},
                         {"poor_share", x[4]},
                         {"poor_share_adjusted", x[5]}});
  out["standards"] = std::move(standards);
  json worst = json::array();
  for (const auto& x : r[3].value())
    worst.push_back({{"bssid", x[0]},
                     {"location", x[1]},
                     {"runs", x[2]},
                     {"median_score", x[3]},
                     {"registry_building", x[4]}});
  out["worst_access_points"] = std::move(worst);
  const auto bands = most_common_of(r[5]), widths = most_common_of(r[6]);
  std::vector<LoadedAp> loaded;
  for (const auto& x : r[4].value()) {
    LoadedAp ap;
    ap.bssid = x[0].get<std::string>();
    ap.location = x[1].get<std::string>();
    ap.runs = x[2].get<std::int64_t>();
    ap.figures = figures_by_member({{"download_latency_loaded", number_in(x, 3)},
                                    {"upload_latency_loaded", number_in(x, 4)},
                                    {"signal", number_in(x, 6)},
                                    {"signal_dbm", number_in(x, 8)},
                                    {"rx_rate_mbps", number_in(x, 9)},
                                    {"frequency_mhz", value_in(bands, ap.bssid)},
                                    {"channel_width_mhz", value_in(widths, ap.bssid)}},
                                   number_in(x, 5), SHOW_WORST_LOADED);
    ap.registry_building = x[7];
    loaded.push_back(std::move(ap));
  }
  out["worst_loaded_access_points"] = worst_loaded_list(std::move(loaded));
  add_grade_letters(out);
  return out;
}

}  // namespace lumora::test
