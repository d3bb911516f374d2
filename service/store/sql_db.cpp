// One statement on SQLite or PostgreSQL, its rows read back as JSON values.
#include "store/sql_db.h"

#include <libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace lumora::service {

// These deleters run when an owning pointer goes out of scope, which is how the early error
// returns in the query functions below still release their statement or result. sqlite3_close
// refuses with SQLITE_BUSY while a statement is unfinalized, so statements must go before their
// connection.
void SqliteDbCloser::operator()(sqlite3* db) const { sqlite3_close(db); }
void SqliteStmtCloser::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
void PgConnCloser::operator()(PGconn* c) const { PQfinish(c); }
void PgResultCloser::operator()(PGresult* r) const { PQclear(r); }

// Tests only the start of the address. A PostgreSQL address is kept whole, as libpq reads the URL
// itself; anything else is taken as SQLite, with a leading "sqlite:" (7 characters) cut off, so
// "sqlite:data.db" and "data.db" give the same result.
DatabaseAddress parse_database_address(const std::string& url) {
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) return {true, url};
  return {false, url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url};
}

// Turns SQLite's numbered markers into PostgreSQL's in one pass, copying quoted text and comments
// unchanged: a = ?2 AND b = '?1' becomes a = $2 AND b = '?1'. A question mark with no digit after
// it stays, so statements must number their parameters.
std::string pg_markers(std::string_view sql) {
  std::string out;
  out.reserve(sql.size());
  const auto ident_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  std::size_t i = 0;
  // Copies sql[i] up to and including the quote `q` that closes the text
  // opened at i; a doubled quote stands for itself, and with `backslash` a
  // backslash escapes the next character. An unclosed text runs to the end.
  const auto copy_quoted = [&](char q, bool backslash) {
    out += sql[i++];
    while (i < sql.size()) {
      const char c = sql[i++];
      out += c;
      if (backslash && c == '\\' && i < sql.size()) {
        out += sql[i++];
      } else if (c == q) {
        if (i < sql.size() && sql[i] == q) out += sql[i++];
        else return;
      }
    }
  };
  while (i < sql.size()) {
    const char c = sql[i];
    const char next = i + 1 < sql.size() ? sql[i + 1] : '\0';
    if (c == '\'') {
      // E'...' takes backslash escapes: the E stands alone, not at the end
      // of a longer name.
      const bool escaped =
          i > 0 && (sql[i - 1] == 'E' || sql[i - 1] == 'e') && (i < 2 || !ident_char(sql[i - 2]));
      // In E'a\'?1' the escaped quote keeps the text open and ?1 is left alone; a plain 'a\' ends
      // at its second quote.
      copy_quoted('\'', escaped);
    } else if (c == '"') {
      copy_quoted('"', false);
    } else if (c == '-' && next == '-') {
      // find gives npos for a comment on the last line, which min turns into the end of the text.
      // The newline itself is left to the main loop.
      const std::size_t end = std::min(sql.find('\n', i), sql.size());
      out.append(sql.substr(i, end - i));
      i = end;
    } else if (c == '/' && next == '*') {
      // PostgreSQL nests block comments.
      std::size_t depth = 0;
      do {
        if (sql.compare(i, 2, "/*") == 0) {
          ++depth;
          out.append("/*");
          i += 2;
        } else if (sql.compare(i, 2, "*/") == 0) {
          --depth;
          out.append("*/");
          i += 2;
        } else {
          out += sql[i++];
        }
      } while (depth > 0 && i < sql.size());
    } else if (c == '?' && std::isdigit(static_cast<unsigned char>(next))) {
      // Only the mark is replaced; later passes copy the digits, so ?12 becomes $12.
      out += '$';
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

SqlRows sqlite_rows(sqlite3* db, const std::string& sql, const std::vector<SqlParam>& params) {
  std::vector<SqlRow> out;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
    return fail(std::string("SQLite prepare: ") + sqlite3_errmsg(db));
  const SqliteStmt owned(raw);
  sqlite3_stmt* st = owned.get();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] fills ?1.
    const int idx = static_cast<int>(i + 1);
    if (const auto* n = std::get_if<std::int64_t>(&params[i])) sqlite3_bind_int64(st, idx, *n);
    else {
      const auto& s = std::get<std::string>(params[i]);
      sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
  }
  const int cols = sqlite3_column_count(st);
  int rc;
  // rc outlives the loop because any code but SQLITE_ROW ends it, and only SQLITE_DONE means that
  // the rows are complete. After a failure the rows gathered so far are dropped.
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
  const std::string sql = pg_markers(sql_in);
  std::vector<SqlRow> out;
  std::vector<std::string> text;
  for (const auto& p : params)
    text.push_back(std::holds_alternative<std::int64_t>(p) ? std::to_string(std::get<std::int64_t>(p))
                                                           : std::get<std::string>(p));
  std::vector<const char*> values;
  // These pointers reach into the strings of `text`, so it must be complete first: growing it
  // afterwards could move the strings and leave the pointers dangling.
  for (const auto& t : text) values.push_back(t.c_str());
  // Declared types (int8, text) let a query leave a parameter unused, as the
  // queries over a statistic's copied runs do with its range and building.
  std::vector<Oid> types;
  for (const auto& p : params) types.push_back(std::holds_alternative<std::int64_t>(p) ? 20 : 25);
  const PgResult owned(PQexecParams(db, sql.c_str(), static_cast<int>(values.size()), types.data(),
                                    values.data(), nullptr, nullptr, 0));
  const PGresult* r = owned.get();
  const auto status = PQresultStatus(r);
  // A statement that returns no rows reports PGRES_COMMAND_OK; its row count is 0, so the result
  // is empty.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    // libpq returns a null result when it cannot build one, for example out of memory, and the
    // connection then holds the message.
    std::string error =
        std::string("PostgreSQL query: ") + (r ? PQresultErrorMessage(r) : PQerrorMessage(db));
    while (!error.empty() && error.back() == '\n') error.pop_back();
    return fail(error);
  }
  const int rows = PQntuples(r), cols = PQnfields(r);
  for (int i = 0; i < rows; ++i) {
    SqlRow row;
    for (int c = 0; c < cols; ++c) {
      // PQgetvalue gives an empty string for NULL, on which std::stoll would throw, so this test
      // comes first.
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
          // numeric becomes a double too, so a sum over int8 columns arrives here as floating
          // point and can lose digits beyond 2^53.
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

SqlRows sql_rows(sqlite3* lite, PGconn* pg, const std::string& sql, const std::vector<SqlParam>& params) {
  return lite ? sqlite_rows(lite, sql, params) : pg_rows(pg, sql, params);
}

}  // namespace lumora::service
