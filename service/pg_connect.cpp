/*
 * Opens a libpq connection with bounded waiting times, then applies two session settings before
 * handing it out. The caller gets either a ready connection, which it must close with PQfinish, or
 * null with the reason in err.
 */
#include "pg_connect.h"

#include <libpq-fe.h>

namespace lumora::service {

PGconn* pg_connect_limited(const std::string& url, int statement_timeout_ms, std::string& err) {
  // Later keywords win, so the URI (expanded from dbname) comes last.
  const char* keys[] = {"connect_timeout", "keepalives", "keepalives_idle", "keepalives_interval",
                        "keepalives_count", "tcp_user_timeout", "dbname", nullptr};
  const char* values[] = {"10", "1", "30", "10", "3", "30000", url.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  auto fail = [&](const char* what) -> PGconn* {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    err = std::string("PostgreSQL ") + what + ": " + m;
    PQfinish(c);
    return nullptr;
  };
  if (PQstatus(c) != CONNECTION_OK) return fail("connect");
  const std::string set = "SET client_min_messages TO warning; SET statement_timeout = " +
                          std::to_string(statement_timeout_ms);
  // An error in the first SET stops the string, so this one result covers both.
  PGresult* r = PQexec(c, set.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  PQclear(r);
  if (!ok) return fail("session settings");
  return c;
}

}  // namespace lumora::service
