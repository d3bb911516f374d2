// The schema and its migrations, written once for both databases: the few
// words where SQLite and PostgreSQL differ (column types, an implicit row
// id, the clock, the vote pseudonym) are markers that each dialect fills in.
#pragma once
#include <functional>
#include <string>
#include <string_view>

#include "result.h"
#include "store/db.h"

namespace lumora::service {

// Schema versions: migration i brings a store from version i to i + 1.
inline constexpr int SCHEMA_VERSION = 12;
// The migration to this version also counts the stored runs into the kept
// statistics.
inline constexpr int ROLLUP_SCHEMA_VERSION = 6;
// The migration to this version counts them again: the access points'
// buckets gained what their verdicts read.
inline constexpr int AP_LINK_SCHEMA_VERSION = 10;
// And again at this one: the access points' buckets took a new layout.
inline constexpr int AP_LAYOUT_SCHEMA_VERSION = 11;
// At this one the access points gain year buckets, counted from their
// months (not from the runs).
inline constexpr int AP_YEAR_SCHEMA_VERSION = 12;

// `text` with each dialect word's marker ({INT}, {GREATEST}, ...) replaced
// by `dialect`'s spelling of it; any other brace stays as it is.
std::string in_dialect(SqlDialect dialect, std::string_view text);

// The statements of migration i (0 <= i < SCHEMA_VERSION) in `dialect`'s SQL.
// The SQLite text calls lumora_vote_pseudonym(voter_key, bssid), which the
// store registers on its connection before it migrates.
std::string migration_sql(SqlDialect dialect, int i);

// What migrating needs of one database's connection.
struct Migrator {
  SqlDialect dialect = SqlDialect::Sqlite;
  std::function<Status(const std::string& sql)> exec;
  // The highest version recorded in schema_migrations, 0 for none.
  std::function<Result<int>()> applied;
  // Counts the runs already stored into the kept statistics, as the schema
  // of `version` stores them.
  std::function<Status(int version)> count_kept_statistics;
  // Each migration in a transaction of its own (PostgreSQL, whose instances
  // hold an advisory lock around the whole), or all in the one the caller
  // has begun (SQLite's BEGIN IMMEDIATE, which already excludes the others).
  bool transaction_per_step = false;
};

// Brings the schema to SCHEMA_VERSION: creates schema_migrations when it is
// missing, refuses a schema newer than this program's, then applies the
// missing migrations in order, each recorded with the time it was applied.
// At the first failure it stops (rolling back its own step's transaction)
// and returns it.
Status migrate_schema(const Migrator& m);

}  // namespace lumora::service
