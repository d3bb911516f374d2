// Pieces of the views' rows: the grade letters beside the score figures,
// which names are campus buildings, and a day's text.
#include <algorithm>
#include <cstdio>

#include "buildings_data.h"
#include "dashboard/stats_parts.h"
#include "grade_bands.h"
#include "store/rollup.h"

namespace lumora::service {

using nlohmann::json;

// Score figures the dashboard colours by grade: each gets "<name>_grade"
// beside it, so that the page keeps no copy of the bands.
void add_grade_letters(json& j) {
  if (j.is_array()) {
    for (auto& x : j) add_grade_letters(x);
    return;
  }
  if (!j.is_object()) return;
  for (const char* key : {"median_score", "p10_score", "median_adjusted"}) {
    auto it = j.find(key);
    if (it != j.end() && it->is_number())
      j[std::string(key) + "_grade"] = std::string(grade_band(it->get<double>()).letter);
  }
  for (auto& [k, v] : j.items())
    if (v.is_structured()) add_grade_letters(v);
}

bool is_campus_building(const std::string& name) {
  return std::find(CAMPUS_BUILDINGS.begin(), CAMPUS_BUILDINGS.end(), name) != CAMPUS_BUILDINGS.end();
}

std::string day_text(std::int64_t day) {
  const Civil c = civil_from_days(day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.y), c.m, c.d);
  return buf;
}

}  // namespace lumora::service
