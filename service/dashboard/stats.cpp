// The statistics' connections to the database: a pool of read-only ones,
// each view read in one snapshot of the database (db.h).
#include "dashboard/stats.h"

#include <cstdio>

#include "dashboard/stats_parts.h"
#include "store/db.h"

namespace lumora::service {
namespace {

constexpr std::int64_t DAY_MS = 86400000;
// A statistic reads buckets in milliseconds; a minute means trouble.
constexpr int STATEMENT_MS = 60000;

}  // namespace

struct StatsDb {
  DatabaseAddress at;
  DbPool pool;
};

namespace {

Result<DbConn> taken(StatsDb& db) {
  DbConn c = db_take(db.pool);
  if (c) return c;
  DbOptions o;
  o.read_only = true;
  o.statistics = true;
  o.statement_timeout_ms = STATEMENT_MS;
  if (db.at.postgresql) o.setup = "SET default_transaction_read_only = on";
  return db_open(db.at, o);
}

}  // namespace

Status with_snapshot(StatsDb& db, const std::function<Status(const StatsSnapshot&)>& fn) {
  auto c = taken(db);
  if (!c) return c.failure();
  const Status out = c->ops->snapshot(*c, [&](DbConn& conn) { return fn({&conn}); });
  db_give_back(db.pool, std::move(c).take());
  return out;
}

void close_stats(StatsDb* db) { delete db; }

Result<StatsDbPtr> open_stats(const std::string& url) {
  StatsDbPtr db(new StatsDb);
  db->at = parse_database_address(url);
  // One connection up front proves the URL and the schema.
  auto c = taken(*db);
  if (!c) return c.failure();
  if (auto probe = db_rows(*c, "SELECT COUNT(*) FROM registry WHERE bssid = ?1", {std::string("-")}); !probe)
    return probe.failure();
  db_give_back(db->pool, std::move(c).take());
  return db;
}

StatsQuery on_quarter_hours(StatsQuery q) {
  // The nearest quarter hour: -7..7 minutes is 0, 8..22 is 15.
  const int sign = q.tz_minutes < 0 ? -1 : 1;
  q.tz_minutes = sign * ((sign * q.tz_minutes + 7) / 15) * 15;
  return q;
}

std::optional<std::int64_t> range_length_ms(std::string_view name) {
  if (name == "24h") return DAY_MS;
  if (name == "7d") return 7 * DAY_MS;
  if (name == "30d") return 30 * DAY_MS;
  if (name == "all") return 0;
  return std::nullopt;
}

Result<std::string> stats_version(StatsDb& db) {
  auto c = taken(db);
  if (!c) return c.failure();
  auto r = db_rows(*c,
                   "SELECT (SELECT COALESCE(MAX(id), 0) FROM measurements), "
                   "(SELECT COALESCE(MAX(updated_at), 0) FROM registry)");
  db_give_back(db.pool, std::move(c).take());
  if (!r) return r.failure();
  if (r->empty()) return fail("statistics: the version query returned no row");
  return (*r)[0][0].dump() + "/" + (*r)[0][1].dump();
}

}  // namespace lumora::service
