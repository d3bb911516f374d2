#include "store/pg_connect.h"

#include <libpq-fe.h>

namespace lumora::service {

Result<PgConn> pg_connect_limited(const std::string& url, int statement_timeout_ms) {
  // Later keywords win, so the URI (expanded from dbname) comes last.
  const char* keys[] = {"connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname",          nullptr};
  const char* values[] = {"10", "1", "30", "10", "3", "30000", url.c_str(), nullptr};
  PgConn c(PQconnectdbParams(keys, values, 1));
  auto refuse = [&](const char* what) -> Result<PgConn> {
    std::string m = PQerrorMessage(c.get());
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    return fail(std::string("PostgreSQL ") + what + ": " + m);
  };
  if (PQstatus(c.get()) != CONNECTION_OK) return refuse("connect");
  const std::string set =
      "SET client_min_messages TO warning; SET statement_timeout = " + std::to_string(statement_timeout_ms);
  const PgResult r(PQexec(c.get(), set.c_str()));
  if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) return refuse("session settings");
  return c;
}

Status pg_keep_connected(PgConn& c, const std::string& url, int statement_timeout_ms,
                         Status (*on_new)(PGconn*)) {
  if (c && PQstatus(c.get()) == CONNECTION_OK) return Done{};
  c.reset();
  auto connected = pg_connect_limited(url, statement_timeout_ms);
  if (!connected) return connected.failure();
  if (on_new)
    if (Status ready = on_new(connected->get()); !ready) return ready;
  c = std::move(connected).take();
  return Done{};
}

}  // namespace lumora::service
