// Internal to the dashboard's statistics: the connection pool shared by the
// two ways of computing a view, from the kept statistics (stats_kept.cpp,
// what the dashboard uses) and from the runs themselves (stats.cpp, exact
// reference and the path for a viewer offset off the quarter hour).
#pragma once
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "result.h"
#include "stats.h"

typedef struct sqlite3 sqlite3;
typedef struct pg_conn PGconn;

namespace lumora::service {

// A pooled connection inside one read transaction.
struct StatsSnapshot {
  sqlite3* lite = nullptr;
  PGconn* pg = nullptr;
};
// Runs `fn` on a pooled connection in one read snapshot of the database.
Status with_snapshot(StatsDb& db, const std::function<Status(const StatsSnapshot&)>& fn);

StatsResult exact_buildings(StatsDb& db, const StatsQuery& q);
StatsResult exact_building(StatsDb& db, const std::string& name, const StatsQuery& q);
StatsResult exact_campus(StatsDb& db, const StatsQuery& q, int min_ap_runs);

// Each score figure the page colours gets "<name>_grade" beside it.
void add_grade_letters(nlohmann::json& j);
bool is_campus_building(const std::string& name);

}  // namespace lumora::service
