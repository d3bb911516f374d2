#include "store.h"

#include "store_backends.h"

namespace lumora::service {

struct Store {
  SqliteStore* sqlite = nullptr;
  PgStore* pg = nullptr;
};

void close_store(Store* s) {
  if (!s) return;
  if (s->sqlite) sqlite_close(s->sqlite);
  if (s->pg) pg_close(s->pg);
  delete s;
}

std::variant<StorePtr, std::string> open_store(const std::string& url) {
  StorePtr store(new Store);
  if (url.rfind("postgresql://", 0) == 0 || url.rfind("postgres://", 0) == 0) {
    auto r = pg_open(url);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    store->pg = std::get<PgStore*>(r);
  } else {
    std::string path = url.rfind("sqlite:", 0) == 0 ? url.substr(7) : url;
    if (path.empty()) return std::string("empty SQLite database path");
    auto r = sqlite_open(path);
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    store->sqlite = std::get<SqliteStore*>(r);
  }
  return store;
}

std::string store_commit(Store& s, const std::vector<Write>& batch) {
  return s.sqlite ? sqlite_commit(*s.sqlite, batch) : pg_commit(*s.pg, batch);
}

Lookup store_lookup(Store& s, const std::string& bssid) {
  return s.sqlite ? sqlite_lookup(*s.sqlite, bssid) : pg_lookup(*s.pg, bssid);
}

const char* store_kind(const Store& s) { return s.sqlite ? "sqlite" : "postgresql"; }

int store_schema_version() { return SCHEMA_VERSION; }

}  // namespace lumora::service
