// SQL access shared by the dashboard's statistics and its sessions: the
// --database address, and one statement run on SQLite or PostgreSQL with its
// rows read back as JSON values.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.h"

typedef struct sqlite3 sqlite3;
typedef struct sqlite3_stmt sqlite3_stmt;
typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace lumora::service {

// Owners of the databases' handles: each frees its handle when it goes and
// can be moved, never copied. An SQLite statement must go before its
// connection (declare the connection first in a struct holding both).
struct SqliteDbCloser {
  void operator()(sqlite3* db) const;
};
struct SqliteStmtCloser {
  void operator()(sqlite3_stmt* s) const;
};
struct PgConnCloser {
  void operator()(PGconn* c) const;
};
struct PgResultCloser {
  void operator()(PGresult* r) const;
};
using SqliteDb = std::unique_ptr<sqlite3, SqliteDbCloser>;
using SqliteStmt = std::unique_ptr<sqlite3_stmt, SqliteStmtCloser>;
using PgConn = std::unique_ptr<PGconn, PgConnCloser>;
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

// How much of an SQLite file a statistics connection maps (SQLite's own
// cap, 2 GiB less 64 KiB, so the kept statistics written after a large
// table of runs are mapped too): a page read through the map costs no
// system call and no copy.
inline constexpr const char* SQLITE_MMAP_PRAGMA = "PRAGMA mmap_size=2147418112";

// Which SQL a statement is written in, where the two databases differ.
enum class SqlDialect { Sqlite, Postgres };

struct DatabaseAddress {
  bool postgresql = false;
  std::string target;  // the libpq URI, or the SQLite file's path
};

// "postgresql://..." and "postgres://..." name PostgreSQL; "sqlite:PATH" or a
// bare PATH names an SQLite file.
DatabaseAddress parse_database_address(const std::string& url);

using SqlParam = std::variant<std::int64_t, std::string>;
using SqlRow = std::vector<nlohmann::json>;

// A statement's rows (integers, doubles, text or null), or its error.
using SqlRows = lumora::Result<std::vector<SqlRow>>;

// `sql` with its ?N parameter markers written as PostgreSQL's $N. A ? inside
// a string literal ('...' with '' for a quote, E'...' with backslash escapes),
// a quoted name ("...") or a comment (-- to the end of the line, /* */ nested
// as PostgreSQL nests them) stays as it is, and so does a ? without a digit
// after it (an operator).
std::string pg_markers(std::string_view sql);

// Runs one statement with ?N parameter markers. On PostgreSQL the markers
// are sent as $N (pg_markers), integers as int8 and text as text, so that a
// statement may leave a parameter unused.
SqlRows sqlite_rows(sqlite3* db, const std::string& sql, const std::vector<SqlParam>& params);
SqlRows pg_rows(PGconn* db, const std::string& sql, const std::vector<SqlParam>& params);
// The same on whichever of the two connections is given (`lite` when set).
SqlRows sql_rows(sqlite3* lite, PGconn* pg, const std::string& sql, const std::vector<SqlParam>& params);

// An open connection to one of the two databases: exactly one is set.
struct SqlConn {
  SqliteDb lite;
  PgConn pg;
};

}  // namespace lumora::service
