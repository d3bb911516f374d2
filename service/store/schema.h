// The schema and its migrations, written once for both databases: the few
// words where SQLite and PostgreSQL differ (column types, an implicit row
// id, the clock, the vote pseudonym) are markers that each dialect fills in.
#pragma once
#include <string>

#include "sql_db.h"

namespace lumora::service {

// Schema versions: migration i brings a store from version i to i + 1.
inline constexpr int SCHEMA_VERSION = 8;
// The migration to this version also counts the stored runs into the kept
// statistics.
inline constexpr int ROLLUP_SCHEMA_VERSION = 6;

// The statements of migration i (0 <= i < SCHEMA_VERSION) in `dialect`'s SQL.
// The SQLite text calls lumora_vote_pseudonym(voter_key, bssid), which the
// store registers on its connection before it migrates.
std::string migration_sql(SqlDialect dialect, int i);

}  // namespace lumora::service
