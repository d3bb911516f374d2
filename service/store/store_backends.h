// The two store implementations behind store.h (internal to the service).
#pragma once
#include <string>
#include <variant>
#include <vector>

#include "records.h"
#include "result.h"
#include "store.h"

namespace lumora::service {

struct SqliteStore;
lumora::Result<SqliteStore*> sqlite_open(const std::string& path);
lumora::Status sqlite_commit(SqliteStore& s, const std::vector<Write>& batch,
                             std::vector<std::optional<std::string>>* refused);
lumora::Result<Pruned> sqlite_prune(SqliteStore& s, const Housekeeping& h, std::int64_t now_ms,
                                    std::size_t limit);
lumora::Result<Lookup> sqlite_lookup(SqliteStore& s, const std::string& bssid);
lumora::Status sqlite_verify_rollups(SqliteStore& s);
void sqlite_close(SqliteStore* s);

struct PgStore;
lumora::Result<PgStore*> pg_open(const std::string& url);
lumora::Status pg_commit(PgStore& s, const std::vector<Write>& batch,
                         std::vector<std::optional<std::string>>* refused);
lumora::Result<Pruned> pg_prune(PgStore& s, const Housekeeping& h, std::int64_t now_ms, std::size_t limit);
lumora::Result<Lookup> pg_lookup(PgStore& s, const std::string& bssid);
lumora::Status pg_verify_rollups(PgStore& s);
lumora::Result<std::string> pg_writer_statement_timeout(PgStore& s);
void pg_close(PgStore* s);

// Schema versions: index i holds the statements that bring a store from
// version i to i + 1.
inline constexpr int SCHEMA_VERSION = 8;
// The migration to this version also counts the stored runs into the kept
// statistics.
inline constexpr int ROLLUP_SCHEMA_VERSION = 6;

}  // namespace lumora::service
