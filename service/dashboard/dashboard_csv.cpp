#include "dashboard/dashboard_csv.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <vector>

#include "dashboard/figure_digits.h"
#include "rules/json_text.h"
#include "run_members.h"

namespace lumora::service {
namespace {

using nlohmann::json;

enum class Kind { Text, Number, Time, Counts, List };

struct Column {
  std::string_view name;
  Kind kind;
  // For Counts: the member of each element that names it ("standard",
  // "building", "cause"); the count is in "runs", "votes" or "share". A List
  // is an array of numbers joined by "; ".
  const char* label = nullptr;
  const char* count = nullptr;
};
using Columns = std::vector<Column>;

// `head`, then the figures `view` shows (run_members.h) in table order, each
// median followed by its rise, leaving out the scores (which stand in the
// head with their grade letters), then `tail`.
Columns with_figures(Columns head, unsigned view, const Columns& tail) {
  for (const RunMember& r : RUN_MEMBERS) {
    if (!(r.shown & view) || (r.aggregate & AGG_SHARE)) continue;
    head.push_back({r.figure, r.scale == BinScale::Band ? Kind::Text : Kind::Number});
    if (!r.rise.empty()) head.push_back({r.rise, Kind::Number});
  }
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

struct TableDef {
  const char* endpoint;
  const char* table;  // the table= value, and the JSON member holding the rows
  Columns columns;
};

// The first table of each endpoint is its default.
const std::array<TableDef, 8> TABLES = {{
    {"buildings", "buildings",
     with_figures({{"name", Kind::Text},
                   {"listed", Kind::Number},
                   {"runs", Kind::Number},
                   {"median_score", Kind::Number},
                   {"median_score_grade", Kind::Text},
                   {"p10_score", Kind::Number},
                   {"p10_score_grade", Kind::Text}},
                  SHOW_BUILDINGS,
                  {{"poor_share", Kind::Number},
                   {"standards", Kind::Counts, "standard", "runs"},
                   {"last_run", Kind::Time}})},
    {"building",
     "daily",
     {{"day", Kind::Text},
      {"runs", Kind::Number},
      {"p10", Kind::Number},
      {"p25", Kind::Number},
      {"median", Kind::Number},
      {"p75", Kind::Number},
      {"p90", Kind::Number}}},
    {"building", "access_points",
     with_figures({{"bssid", Kind::Text},
                   {"name", Kind::Text},
                   {"floor", Kind::Text},
                   {"runs", Kind::Number},
                   {"median_score", Kind::Number},
                   {"median_score_grade", Kind::Text}},
                  SHOW_AP,
                  {{"last_run", Kind::Time},
                   {"registry_building", Kind::Text},
                   {"confirmed_at", Kind::Time},
                   {"votes", Kind::Counts, "building", "votes"}})},
    {"campus",
     "standards",
     {{"standard", Kind::Text},
      {"runs", Kind::Number},
      {"median_score", Kind::Number},
      {"median_score_grade", Kind::Text},
      {"median_adjusted", Kind::Number},
      {"median_adjusted_grade", Kind::Text},
      {"poor_share", Kind::Number},
      {"poor_share_adjusted", Kind::Number}}},
    {"campus",
     "worst_access_points",
     {{"bssid", Kind::Text},
      {"name", Kind::Text},
      {"floor", Kind::Text},
      {"location", Kind::Text},
      {"runs", Kind::Number},
      {"median_score", Kind::Number},
      {"median_score_grade", Kind::Text},
      {"registry_building", Kind::Text}}},
    {"campus", "worst_loaded_access_points",
     with_figures({{"bssid", Kind::Text},
                   {"name", Kind::Text},
                   {"floor", Kind::Text},
                   {"location", Kind::Text},
                   {"runs", Kind::Number}},
                  SHOW_WORST_LOADED, {{"registry_building", Kind::Text}})},
    {"campus",
     "daily",
     {{"day", Kind::Text},
      {"runs", Kind::Number},
      {"median_score", Kind::Number},
      {"median_score_grade", Kind::Text},
      {"median_adjusted", Kind::Number},
      {"median_adjusted_grade", Kind::Text}}},
    {"diagnosis",
     "access_points",
     {{"bssid", Kind::Text},
      {"name", Kind::Text},
      {"floor", Kind::Text},
      {"building", Kind::Text},
      {"cause", Kind::Text},
      {"causes", Kind::Counts, "cause", "share"},
      {"runs", Kind::Number},
      {"clients", Kind::Number},
      {"evidence", Kind::Text},
      {"fix", Kind::Text},
      {"worst_hours", Kind::List}}},
}};

const TableDef* find_table(const CsvTable& t) {
  for (const auto& d : TABLES)
    if (t.endpoint == d.endpoint && t.table == d.table) return &d;
  return nullptr;
}

// Text of a JSON string, with bytes that are not UTF-8 replaced.
std::string string_of(const json& v) {
  const std::string quoted = json_text(v);  // "...", escaped
  return json::parse(quoted).get<std::string>();
}

std::string number_of(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return v.dump();
  return v.is_string() ? string_of(v) : std::string();
}

// A figure with the digits of its unit, as the JSON views send it.
std::string figure_of(const json& v, std::string_view name) {
  return v.is_number() ? figure_rounded(name, v).dump() : number_of(v);
}

// UTC "YYYY-MM-DDTHH:MM:SSZ" of milliseconds since the epoch.
std::string time_of(const json& v) {
  if (!v.is_number()) return v.is_string() ? string_of(v) : std::string();
  const auto secs = static_cast<std::time_t>(v.get<double>() / 1000.0);
  std::tm tm{};
  if (!gmtime_r(&secs, &tm)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string counts_of(const json& v, const Column& c) {
  if (!v.is_array()) return {};
  std::string out;
  for (const auto& e : v) {
    if (!e.is_object()) continue;
    if (!out.empty()) out += "; ";
    const auto label = e.find(c.label);
    const auto count = e.find(c.count);
    out += label != e.end() && label->is_string() ? string_of(*label) : std::string("?");
    out += ": ";
    out += count != e.end() ? number_of(*count) : std::string();
  }
  return out;
}

std::string cell_of(const json& row, const Column& c) {
  const auto it = row.find(c.name);
  if (it == row.end() || it->is_null()) return {};
  switch (c.kind) {
    case Kind::Text:
      return csv_cell(it->is_string() ? string_of(*it) : it->dump(), true);
    case Kind::Number:
      return csv_cell(figure_of(*it, c.name), false);
    case Kind::Time:
      return csv_cell(time_of(*it), false);
    case Kind::Counts:
      return csv_cell(counts_of(*it, c), true);
    case Kind::List: {
      std::string out;
      if (it->is_array())
        for (const auto& e : *it) out += (out.empty() ? "" : "; ") + number_of(e);
      return csv_cell(out, false);
    }
  }
  return {};
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool contains_ignoring_case(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && ascii_lower(hay[i + k]) == ascii_lower(needle[k])) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

Result<CsvTable> csv_table(std::string_view endpoint, std::string_view table) {
  std::string names;
  for (const auto& d : TABLES) {
    if (endpoint != d.endpoint) continue;
    if (table.empty() || table == d.table) return CsvTable{d.endpoint, d.table};
    names += names.empty() ? "" : ", ";
    names += d.table;
  }
  if (names.empty()) return fail("path: no such table");
  return fail("table: must be one of " + names + "; received \"" + std::string(table) + "\"");
}

std::string csv_cell(std::string_view value, bool text) {
  std::string v(value);
  if (text && !v.empty() &&
      (v[0] == '=' || v[0] == '+' || v[0] == '-' || v[0] == '@' || v[0] == '\t' || v[0] == '\r'))
    v.insert(v.begin(), '\'');
  if (v.find_first_of("\",\r\n") == std::string::npos) return v;
  std::string out = "\"";
  for (const char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::string view_csv(const CsvTable& t, const nlohmann::json& view, std::string_view search) {
  const TableDef* def = find_table(t);
  if (!def) return {};
  std::string out;
  for (const auto& c : def->columns) {
    if (&c != def->columns.data()) out += ',';
    out += std::string(c.name);
  }
  out += "\r\n";
  const auto rows = view.find(def->table);
  if (rows == view.end() || !rows->is_array()) return out;
  search = trimmed(search);
  for (const auto& row : *rows) {
    if (!row.is_object()) continue;
    if (!search.empty() && t.endpoint == "buildings") {
      const auto name = row.find("name");
      if (name == row.end() || !name->is_string() ||
          !contains_ignoring_case(name->get_ref<const std::string&>(), search))
        continue;
    }
    for (const auto& c : def->columns) {
      if (&c != def->columns.data()) out += ',';
      out += cell_of(row, c);
    }
    out += "\r\n";
  }
  return out;
}

namespace {

// A building's name as a part of a file name: see csv_file_name.
std::string file_name_part(std::string_view building) {
  std::string out;
  for (const char c : building) {
    const char l = ascii_lower(c);
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9')) {
      if (out.size() >= 60) break;
      out += l;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (!out.empty()) return out;
  std::uint32_t h = 2166136261u;  // FNV-1a
  for (const char c : building) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(h));
  return hex;
}

}  // namespace

std::string csv_file_name(const CsvTable& t, std::string_view range, std::string_view building) {
  std::string name = "lumora-" + t.endpoint;
  if (t.table != t.endpoint) name += "-" + t.table;
  for (char& c : name)
    if (c == '_') c = '-';
  if (!building.empty()) name += "-" + file_name_part(building);
  name += "-";
  for (const char c : range)  // 24h, 7d, 30d or all: checked before here
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) name += c;
  return name + ".csv";
}

}  // namespace lumora::service
