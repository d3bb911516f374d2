// PostgreSQL behind the database seam (db.h): connections that cannot hang
// (a connect time limit, TCP keep-alives and a TCP user timeout, so that a
// dead server or a cut network is noticed within about half a minute, and a
// statement time limit on the session), statements sent with their ?N
// markers as $N, and PostgreSQL's transactions: a write tried again after a
// lost race or a lost connection, migrations under an advisory lock.
// Values travel as text (numbers in their exact shortest form), bytes in
// binary.
#include <libpq-fe.h>

#include <array>
#include <bit>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "store/db.h"
#include "store/store.h"

namespace lumora::service {

void PgConnCloser::operator()(PGconn* c) const { PQfinish(c); }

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
      copy_quoted('\'', escaped);
    } else if (c == '"') {
      copy_quoted('"', false);
    } else if (c == '-' && next == '-') {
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
      out += '$';
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

namespace {

// Instances sharing a database change the kept statistics one at a time,
// and migrate one at a time.
constexpr const char* KEPT_STATISTICS_LOCK = "SELECT pg_advisory_xact_lock(72410932)";
constexpr const char* MIGRATION_LOCK = "SELECT pg_advisory_lock(72410931)";
constexpr const char* MIGRATION_UNLOCK = "SELECT pg_advisory_unlock(72410931)";

struct PgResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, PgResultCloser>;

std::function<void(int)>& commit_sent_hook() {
  static std::function<void(int)> hook;
  return hook;
}

std::string trimmed(std::string m) {
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

bool ok(const PGresult* r) {
  const auto st = PQresultStatus(r);
  return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
}

// The failure of `what` on `c` (with the server's answer `r`, when there
// is one), sorted by its SQLSTATE: none means the connection failed rather
// than the server, which libpq may still call OK.
Failure failed(DbConn& c, const PGresult* r, const std::string& what) {
  const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
  const std::string_view s = state ? state : "";
  if (s.empty() || PQstatus(c.pg.get()) != CONNECTION_OK) c.fault = DbFault::replace;
  else if (s == "40P01" || s == "40001") c.fault = DbFault::retry;  // deadlock, serialization
  else c.fault = DbFault::fail;
  std::string m = r ? PQresultErrorMessage(r) : "";
  if (m.empty()) m = PQerrorMessage(c.pg.get());
  return fail("PostgreSQL " + what + ": " + trimmed(m));
}

Status script(DbConn& c, const std::string& sql) {
  const PgResult r(PQexec(c.pg.get(), sql.c_str()));
  if (r && ok(r.get())) return Done{};
  return failed(c, r.get(), "exec");
}

// Ends the open transaction after a failure, which stays the one reported.
void roll_back(DbConn& c) {
  const DbFault kept = c.fault;
  (void)script(c, "ROLLBACK");
  c.fault = kept;
}

std::string shortest(double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, end);
}

constexpr Oid INT8 = 20, TEXT = 25, FLOAT8 = 701, BYTEA = 17;

// Results come in PostgreSQL's binary form: integers and floats as their
// network-order bytes, text and bytea as they are (a view reads megabytes
// of kept statistics, which as text would be twice the size and decoded
// digit by digit).
std::uint64_t big_endian(const char* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// numeric's binary form (digit count, weight, sign, scale, then base-10000
// digits) as the decimal text PostgreSQL would print, read as a double the
// way its text was.
std::optional<double> numeric_value(std::string_view b) {
  if (b.size() < 8) return std::nullopt;
  const auto ndigits = static_cast<std::int16_t>(big_endian(b.data(), 2));
  const auto weight = static_cast<std::int16_t>(big_endian(b.data() + 2, 2));
  const auto sign = static_cast<std::uint16_t>(big_endian(b.data() + 4, 2));
  if (ndigits < 0 || b.size() != 8 + 2 * static_cast<std::size_t>(ndigits)) return std::nullopt;
  if (sign == 0xC000) return std::nullopt;  // NaN
  std::string text = sign == 0x4000 ? "-" : "";
  auto group = [&](int i) -> int {
    if (i < 0 || i >= ndigits) return 0;
    return static_cast<int>(big_endian(b.data() + 8 + 2 * i, 2));
  };
  char buf[8];
  // The integer part: groups 0..weight; then the fraction after them.
  if (weight < 0) text += '0';
  for (int i = 0; i <= weight; ++i) {
    std::snprintf(buf, sizeof buf, i == 0 ? "%d" : "%04d", group(i));
    text += buf;
  }
  if (ndigits > weight + 1) {
    text += '.';
    for (int i = weight + 1; i < ndigits; ++i) {
      std::snprintf(buf, sizeof buf, "%04d", group(i));
      text += buf;
    }
  }
  return std::strtod(text.c_str(), nullptr);
}

Result<std::int64_t> run(DbConn& c, const std::string& sql, const std::vector<SqlParam>& params,
                         const DbVisit* visit, bool keep) {
  std::vector<std::string> text(params.size());
  std::vector<const char*> values(params.size(), nullptr);
  std::vector<int> lengths(params.size(), 0), formats(params.size(), 0);
  // Declared types (int8, float8, text, bytea) let a statement leave a
  // parameter unused; a NULL's type is the one its place implies.
  std::vector<Oid> types(params.size(), 0);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const SqlParam& p = params[i];
    if (const auto* n = std::get_if<std::int64_t>(&p)) {
      text[i] = std::to_string(*n);
      types[i] = INT8;
    } else if (const auto* d = std::get_if<double>(&p)) {
      text[i] = shortest(*d);
      types[i] = FLOAT8;
    } else if (const auto* t = std::get_if<std::string>(&p)) {
      values[i] = t->c_str();
      types[i] = TEXT;
      continue;
    } else if (const auto* b = std::get_if<SqlBlob>(&p)) {
      values[i] = b->bytes.data();
      lengths[i] = static_cast<int>(b->bytes.size());
      formats[i] = 1;
      types[i] = BYTEA;
      continue;
    } else {
      continue;  // NULL
    }
    values[i] = text[i].c_str();
  }
  PGconn* pg = c.pg.get();
  const int n = static_cast<int>(params.size());
  PgResult r;
  if (keep) {
    auto it = c.pg_kept.find(sql);
    if (it == c.pg_kept.end()) {
      const std::string name = "lumora_" + std::to_string(c.pg_kept.size() + 1);
      const PgResult made(PQprepare(pg, name.c_str(), pg_markers(sql).c_str(), n, types.data()));
      if (!made || !ok(made.get())) return failed(c, made.get(), "prepare");
      it = c.pg_kept.emplace(sql, name).first;
    }
    r.reset(PQexecPrepared(pg, it->second.c_str(), n, values.data(), lengths.data(), formats.data(), 1));
  } else {
    r.reset(PQexecParams(pg, pg_markers(sql).c_str(), n, types.data(), values.data(), lengths.data(),
                         formats.data(), 1));
  }
  if (!r || !ok(r.get())) return failed(c, r.get(), "query");
  PGresult* res = r.get();
  if (visit) {
    const int rows = PQntuples(res), cols = PQnfields(res);
    DbRow row(static_cast<std::size_t>(cols));
    for (int i = 0; i < rows; ++i) {
      for (int k = 0; k < cols; ++k) {
        DbValue& v = row[static_cast<std::size_t>(k)];
        if (PQgetisnull(res, i, k)) {
          v = std::monostate{};
          continue;
        }
        const char* p = PQgetvalue(res, i, k);
        const std::string_view s(p, static_cast<std::size_t>(PQgetlength(res, i, k)));
        const Oid type = PQftype(res, k);
        auto bad = [&]() -> Result<std::int64_t> {
          c.fault = DbFault::fail;
          return fail("PostgreSQL: a result column of type " + std::to_string(type) + " not read in binary form");
        };
        switch (type) {
          case 20:
          case 21:
          case 23:
          case 26: {  // int8, int2, int4, oid
            const std::size_t width = type == 20 ? 8 : type == 21 ? 2 : 4;
            if (s.size() != width) return bad();
            const std::uint64_t u = big_endian(p, width);
            v = width == 8   ? static_cast<std::int64_t>(u)
                : width == 4 ? (type == 26 ? static_cast<std::int64_t>(u)
                                           : static_cast<std::int64_t>(static_cast<std::int32_t>(u)))
                             : static_cast<std::int64_t>(static_cast<std::int16_t>(u));
            break;
          }
          case 700: {  // float4
            if (s.size() != 4) return bad();
            v = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(p, 4))));
            break;
          }
          case 701: {  // float8
            if (s.size() != 8) return bad();
            v = std::bit_cast<double>(big_endian(p, 8));
            break;
          }
          case 1700: {  // numeric
            const auto d = numeric_value(s);
            if (!d) return bad();
            v = *d;
            break;
          }
          case 16:  // bool, as its text reads
            if (s.size() != 1) return bad();
            v = std::string_view(*p ? "t" : "f");
            break;
          case BYTEA:
          case TEXT:
          case 1043:  // varchar
          case 1042:  // char(n)
          case 19:    // name
          case 705:   // unknown (a literal)
            v = s;
            break;
          default:
            return bad();
        }
      }
      if (auto seen = (*visit)(row); !seen) return seen.failure();
    }
  }
  return static_cast<std::int64_t>(std::strtoll(PQcmdTuples(res), nullptr, 10));
}

// ---- connections ----------------------------------------------------------

Result<DbConn> open(const std::string& url, const DbOptions& o) {
  // Later keywords win, so the URI (expanded from dbname) comes last.
  const char* keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  const char* values[] = {"10", "1", "30", "10", "3", "30000", url.c_str(), nullptr};
  DbConn c;
  c.ops = &POSTGRES_DB;
  c.pg.reset(PQconnectdbParams(keys, values, 1));
  c.target = url;
  c.options = o;
  auto refuse = [&](const char* what) -> Result<DbConn> {
    return fail(std::string("PostgreSQL ") + what + ": " + trimmed(PQerrorMessage(c.pg.get())));
  };
  if (PQstatus(c.pg.get()) != CONNECTION_OK) return refuse("connect");
  const std::string set =
      "SET client_min_messages TO warning; SET statement_timeout = " + std::to_string(o.statement_timeout_ms);
  if (PQresultStatus(PgResult(PQexec(c.pg.get(), set.c_str())).get()) != PGRES_COMMAND_OK)
    return refuse("session settings");
  if (!o.setup.empty()) {
    const PgResult r(PQexec(c.pg.get(), o.setup.c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return refuse("session settings");
  }
  return c;
}

bool healthy(const DbConn& c) {
  return c.pg && PQstatus(c.pg.get()) == CONNECTION_OK && c.fault != DbFault::replace;
}

// COMMIT, sent and then awaited, so that a test can cut the connection in
// between. On failure the outcome is unknown: the connection is replaced.
Status commit(DbConn& c) {
  PGconn* pg = c.pg.get();
  const auto lost = [&] {
    c.fault = DbFault::replace;
    return fail("PostgreSQL COMMIT: " + trimmed(PQerrorMessage(pg)));
  };
  if (!PQsendQuery(pg, "COMMIT")) return lost();
  if (const auto& hook = commit_sent_hook()) hook(PQsocket(pg));
  bool committed = true;
  bool any = false;
  while (const PgResult r{PQgetResult(pg)}) {
    any = true;
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) committed = false;
  }
  if (!committed || !any) return lost();
  return Done{};
}

Status write(DbConn& c, const DbWrite& how, const DbBody& body) {
  Status last = fail("PostgreSQL: the transaction was not written");
  const int attempts = how.attempts < 1 ? 1 : how.attempts;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // A lost connection is replaced with the time limits in place (never
    // PQreset, which would come back without the statement time limit).
    if (!healthy(c)) {
      auto again = open(c.target, c.options);
      if (!again) {
        last = again.failure();
        if (attempt + 1 < attempts) std::this_thread::sleep_for(std::chrono::milliseconds(50 << attempt));
        continue;
      }
      c = std::move(again).take();
    }
    Status done = script(c, "BEGIN");
    if (done && how.kept_statistics_lock) done = script(c, KEPT_STATISTICS_LOCK);
    if (done) done = body(c);
    if (done) done = commit(c);
    if (done) return done;
    last = done;
    if (c.fault == DbFault::replace) continue;
    roll_back(c);
    if (c.fault != DbFault::retry) return done;
  }
  return last;
}

Status migrate(DbConn& c, const std::function<Status(bool)>& steps) {
  if (auto locked = script(c, MIGRATION_LOCK); !locked) return locked;
  const Status done = steps(true);
  const DbFault kept = c.fault;
  (void)script(c, MIGRATION_UNLOCK);
  c.fault = kept;
  return done;
}

Status snapshot(DbConn& c, const DbBody& body) {
  const Status begun = script(c, "BEGIN ISOLATION LEVEL REPEATABLE READ");
  Status out = begun ? body(c) : begun;
  const DbFault kept = c.fault;
  // A connection that cannot end its transaction is not reused.
  const bool ended = begun && script(c, out ? "COMMIT" : "ROLLBACK");
  c.fault = ended ? kept : DbFault::replace;
  return out;
}

std::map<std::string, std::string> settings(const DbConn& c) {
  std::map<std::string, std::string> used;
  PQconninfoOption* opts = PQconninfo(c.pg.get());
  for (auto* o = opts; o && o->keyword; ++o)
    if (o->val) used[o->keyword] = o->val;
  PQconninfoFree(opts);
  return used;
}

}  // namespace

const DbOps POSTGRES_DB = {SqlDialect::Postgres,
                           "postgresql",
                           open,
                           run,
                           script,
                           healthy,
                           write,
                           migrate,
                           snapshot,
                           nullptr,
                           settings};

void set_pg_commit_sent_hook(std::function<void(int socket)> hook) { commit_sent_hook() = std::move(hook); }

}  // namespace lumora::service
