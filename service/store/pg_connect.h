// PostgreSQL connections that cannot hang: a connect time limit, TCP
// keep-alives and a TCP user timeout (a dead server or a cut network is
// noticed within about half a minute rather than after the kernel's two
// hours), and a statement time limit on the session.
#pragma once
#include <string>

#include "result.h"
#include "store/sql_db.h"

namespace lumora::service {

// Connects to the libpq URI `url`. The connect and keep-alive limits are
// defaults that parameters written in the URI override; statement_timeout_ms
// is set on the session.
Result<PgConn> pg_connect_limited(const std::string& url, int statement_timeout_ms);

// Keeps `c` a working connection: an open one that libpq calls OK stays;
// else a new pg_connect_limited one takes its place (never PQreset, which
// would come back without the statement time limit), given first to
// `on_new` when set, whose failure drops it. `c` is empty after a failure.
Status pg_keep_connected(PgConn& c, const std::string& url, int statement_timeout_ms,
                         Status (*on_new)(PGconn*) = nullptr);

}  // namespace lumora::service
