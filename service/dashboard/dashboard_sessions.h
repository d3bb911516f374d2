// Dashboard sessions kept in the database (table dashboard_sessions, made by
// the store's migrations), so that a restart keeps everyone logged in and
// several instances on one PostgreSQL database accept each other's sessions.
// Only the SHA-256 of a session token is stored, with its expiry. Any thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "result.h"

namespace lumora::service {

struct SessionDb;
void close_sessions(SessionDb* s);
struct SessionDbCloser {
  void operator()(SessionDb* s) const { close_sessions(s); }
};
using SessionDbPtr = std::unique_ptr<SessionDb, SessionDbCloser>;

// One connection to the database named by `url` (the forms of open_store);
// the schema must exist. on_disk_full: SQLite only, as open_store's, so that
// a login still stores its session on a full disk.
Result<SessionDbPtr> open_sessions(const std::string& url, std::function<bool()> on_disk_full = {});

// Stores a session; drops expired ones, and the earliest to expire beyond
// `max_sessions`.
Status session_put(SessionDb& s, const std::string& token_hash, std::int64_t expires_ms, std::int64_t now_ms,
                   int max_sessions);

// Whether `token_hash` names a session alive at now_ms, or why the database
// could not answer.
Result<bool> session_alive(SessionDb& s, const std::string& token_hash, std::int64_t now_ms);

// Ends a session.
Status session_delete(SessionDb& s, const std::string& token_hash);

}  // namespace lumora::service
