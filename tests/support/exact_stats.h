// The reference the dashboard's kept statistics are checked against: each
// view computed from the runs themselves by SQL over the collection, with
// the replies' shape of dashboard/stats.h. Percentiles interpolate between
// the two nearest ranks, as PostgreSQL's percentile_cont does (on SQLite,
// the seam's lumora_percentile). Days, weekdays and hours are those of
// tz_minutes east of UTC, taken as given.
#pragma once
#include <string>

#include "dashboard/stats.h"
#include "rules/diagnosis.h"
#include "result.h"
#include "store/db.h"

namespace lumora::test {

// A read-only connection to the database named by `url` (the forms of
// open_store).
struct ExactStats {
  service::DbConn c;
};
Result<ExactStats> open_exact_stats(const std::string& url);

service::StatsResult exact_buildings(ExactStats& db, const service::StatsQuery& q);
service::StatsResult exact_building(ExactStats& db, const std::string& name, const service::StatsQuery& q);
service::StatsResult exact_campus(ExactStats& db, const service::StatsQuery& q, int min_ap_runs = 3);

// What the verdicts read of each access point, from its runs one by one (the
// kept statistics' stats_ap_figures), in BSSID order; as JSON the same way;
// and the diagnosis view over them.
// With `location`, only the runs there.
Result<std::vector<service::ApFigures>> exact_ap_figures(ExactStats& db, const service::StatsQuery& q,
                                                         const std::string* location = nullptr);
Result<std::vector<nlohmann::json>> exact_ap_figures_json(ExactStats& db, const service::StatsQuery& q);
service::StatsResult exact_diagnosis(ExactStats& db, const service::StatsQuery& q);

}  // namespace lumora::test
