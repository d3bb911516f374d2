// One statement on SQLite or PostgreSQL, its rows read back as JSON values.
#include "sql_db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>

namespace lumora::service {

void SqliteDbCloser::operator()(sqlite3* db) const { sqlite3_close(db); }
void SqliteStmtCloser::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
void PgConnCloser::operator()(PGconn* c) const { PQfinish(c); }
void PgResultCloser::operator()(PGresult* r) const { PQclear(r); }

DatabaseAddress parse_database_address(const std::string& url) {
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return {true, url};
  return {false, url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url};
}

SqlRows sqlite_rows(sqlite3* db, const std::string& sql, const std::vector<SqlParam>& params) {
  std::vector<SqlRow> out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    return fail(std::string("SQLite prepare: ") + sqlite3_errmsg(db));
  const SqliteStmt owned(raw);
  sqlite3_stmt* st = owned.get();
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int idx = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(st, idx, *n);
    else {
      const auto& s = std::get<std::string>(params[i]);
      sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
  const int cols = sqlite3_column_count(st);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    SqlRow row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(st, c));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        default:
          row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, c)));
      }
    }
    out.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) return fail(std::string("SQLite query: ") + sqlite3_errmsg(db));
  return out;
}

SqlRows pg_rows(PGconn* db, const std::string& sql_in, const std::vector<SqlParam>& params) {
  std::string sql = sql_in;
  std::replace(sql.begin(), sql.end(), '?', '$');
  std::vector<SqlRow> out;
  std::vector<std::string> text;
  for (const auto& p : params)
    text.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                           : std::get<std::string>(p));
  std::vector<const char*> values;
  for (const auto& t : text) values.push_back(t.c_str());
  // Declared types (int8, text) let a query leave a parameter unused, as the
  // queries over a statistic's copied runs do with its range and building.
  std::vector<Oid> types;
  for (const auto& p : params) types.push_back(std::holds_alternative<std::int64_t>(p) ? 20 : 25);
  const PgResult owned(PQexecParams(db, sql.c_str(), static_cast<int>(values.size()), types.data(),
                                    values.data(), nullptr, nullptr, 0));
  const PGresult* r = owned.get();
  const auto status = PQresultStatus(r);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    std::string error =
        std::string("PostgreSQL query: ") + (r ? PQresultErrorMessage(r) : PQerrorMessage(db));
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return fail(error);
  }
  const int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i) {
    SqlRow row;
    for (int c = 0; c < cols; ++c) {
      if (PQgetisnull(r, i, c)) {
        row.emplace_back(nullptr);
        continue;
      }
      const char* v = PQgetvalue(r, i, c);
      switch (PQftype(r, c)) {
        case 20:
        case 21:
        case 23:  // int8, int2, int4
          row.emplace_back(static_cast<std::int64_t>(std::stoll(v)));
          break;
        case 700:
        case 701:
        case 1700:  // float4, float8, numeric
          row.emplace_back(std::strtod(v, nullptr));
          break;
        default:
          row.emplace_back(v);
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace lumora::service
