// The dashboard's warmer: keeps every view computed, so that viewers are
// answered from memory.
#include "dashboard_parts.h"

namespace lumora::service {
namespace dash {
namespace {

// Computes `key` unless its answer is current: computed since the data last
// changed, and not so old that a sliding range has moved on (four cache
// times, so that with a pass every five no answer reaches the ten after which
// a request would wait for it). An all-time answer over unchanged data is
// still current and only marked as checked. False once the dashboard closes.
bool warm(Dashboard& d, const std::string& key, bool sliding, std::int64_t now,
          const std::string& version, const Compute& compute) {
  {
    std::lock_guard lock(d.m);
    if (d.closing) return false;
    auto it = d.cache.find(key);
    if (it != d.cache.end() && it->second.version == version) {
      if (!sliding) {
        it->second.at_ms = now;
        return true;
      }
      if (now - it->second.at_ms < 4 * d.opt.cache_for.count()) return true;
    }
  }
  compute_and_keep(d, key, now, version, compute);
  return true;
}

// One pass of the warmer: the buildings table and the campus view of every
// range first, then the page of every building in the table.
void warm_views(Dashboard& d, int tz_minutes) {
  const std::int64_t now = wall_ms();
  const std::string version = stats_version(*d.stats);
  if (version.empty()) return;  // the database is unavailable: try next time
  const std::string tz = std::to_string(tz_minutes);
  const char* ranges[] = {"24h", "7d", "30d", "all"};
  auto query = [&](const char* range) {
    const std::int64_t length = *range_length_ms(range);
    return StatsQuery{length ? now - length : 0, tz_minutes};
  };
  for (const char* range : ranges) {
    const StatsQuery q = query(range);
    const bool sliding = q.since_ms > 0;
    if (!warm(d, buildings_key(range), sliding, now, version, [&d, q] { return stats_buildings(*d.stats, q); }) ||
        !warm(d, campus_key(range, tz), sliding, now, version, [&d, q] { return stats_campus(*d.stats, q); }))
      return;
  }
  std::vector<std::string> names;
  {
    std::lock_guard lock(d.m);
    auto it = d.cache.find(buildings_key("all"));
    if (it == d.cache.end()) return;
    const auto table = nlohmann::json::parse(it->second.body, nullptr, false);
    if (table.is_discarded()) return;
    for (const auto& b : table["buildings"]) names.push_back(b["name"].get<std::string>());
  }
  // Listed buildings come first; a collection with many more locations keeps
  // the rest for when they are asked for, well within the cache's bound.
  if (names.size() > 250) names.resize(250);
  for (const auto& name : names) {
    for (const char* range : ranges) {
      const StatsQuery q = query(range);
      if (!warm(d, building_key(name, range, tz), q.since_ms > 0, now, version,
                [&d, &name, q] { return stats_building(*d.stats, name, q); }))
        return;
    }
  }
}

}  // namespace

void run_warmer(Dashboard& d, int tz_minutes) {
  const auto period = 5 * d.opt.cache_for;
  std::unique_lock lock(d.m);
  while (!d.closing) {
    lock.unlock();
    // A pass that fails is logged and the next one comes as planned.
    try {
      if (d.opt.warm_pass_hook) d.opt.warm_pass_hook();
      warm_views(d, tz_minutes);
    } catch (const std::exception& e) {
      log_line(std::string("dashboard warmer: pass failed: ") + e.what());
    } catch (...) {
      log_line("dashboard warmer: pass failed");
    }
    lock.lock();
    ++d.warm_passes;
    d.wake_warmer.wait_for(lock, period, [&d] { return d.closing; });
  }
}

}  // namespace dash

unsigned dashboard_warm_passes(Dashboard& d) {
  std::lock_guard lock(d.m);
  return d.warm_passes;
}

}  // namespace lumora::service
