// PostgreSQL connections that cannot hang: a connect time limit, TCP
// keep-alives and a TCP user timeout (a dead server or a cut network is
// noticed within about half a minute rather than after the kernel's two
// hours), and a statement time limit on the session.
#pragma once
#include <string>

#include "result.h"
#include "sql_db.h"

namespace lumora::service {

// Connects to the libpq URI `url`. The connect and keep-alive limits are
// defaults that parameters written in the URI override; statement_timeout_ms
// is set on the session.
Result<PgConn> pg_connect_limited(const std::string& url, int statement_timeout_ms);

}  // namespace lumora::service
