// The figures the dashboard's views show of each member (run_members.h),
// and the campus list of the access points whose latency rises most under
// load. Shared by the kept and the exact statistics, so that both name the
// same figures and order the list alike.
#include <algorithm>

#include "dashboard/stats_parts.h"
#include "run_members.h"

namespace lumora::service {

using nlohmann::json;

namespace {
json figure(std::optional<double> v) { return v ? json(*v) : json(nullptr); }
std::optional<double> increase(std::optional<double> loaded, std::optional<double> idle) {
  if (!loaded || !idle) return std::nullopt;
  return *loaded - *idle;
}
std::optional<double> number(const json& j, std::string_view key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
}  // namespace

json shown_figures(const std::function<std::optional<double>(const RunMember&)>& median,
                   std::optional<double> idle, unsigned view) {
  json j = json::object();
  for (const RunMember& r : RUN_MEMBERS) {
    if (!(r.shown & view)) continue;
    const std::optional<double> m = median(r);
    if (r.scale == BinScale::Band) {
      // A band by its name.
      const auto i = m ? static_cast<std::size_t>(*m) : std::size(WIFI_BANDS);
      j[std::string(r.figure)] = i < std::size(WIFI_BANDS) ? json(WIFI_BANDS[i].name) : json(nullptr);
      continue;
    }
    j[std::string(r.figure)] = figure(m);
    if (!r.rise.empty()) j[std::string(r.rise)] = figure(increase(m, idle));
  }
  return j;
}

json loaded_latency_figures(std::optional<double> down_loaded, std::optional<double> up_loaded,
                            std::optional<double> idle, std::optional<double> signal) {
  static constexpr std::string_view NAMES[] = {"download_latency_loaded", "upload_latency_loaded", "signal"};
  const std::optional<double> given[] = {down_loaded, up_loaded, signal};
  auto named = [](const RunMember& r) {
    return std::find(std::begin(NAMES), std::end(NAMES), r.name) - std::begin(NAMES);
  };
  json j = shown_figures(
      [&](const RunMember& r) {
        const auto i = static_cast<std::size_t>(named(r));
        return i < std::size(given) ? given[i] : std::nullopt;
      },
      idle, SHOW_WORST_LOADED);
  // Only the figures of those members.
  for (const RunMember& r : RUN_MEMBERS)
    if ((r.shown & SHOW_WORST_LOADED) && static_cast<std::size_t>(named(r)) >= std::size(NAMES)) {
      j.erase(std::string(r.figure));
      if (!r.rise.empty()) j.erase(std::string(r.rise));
    }
  return j;
}

json empty_summary_row(const std::string& name, bool listed) {
  json j = {{"name", name}, {"listed", listed}};
  j.update({{"runs", 0},
            {"p10_score", nullptr},
            {"poor_share", nullptr},
            {"standards", json::array()},
            {"last_run", nullptr}});
  j.update(shown_figures([](const RunMember&) { return std::nullopt; }, std::nullopt, SHOW_BUILDINGS));
  return j;
}

json worst_loaded_list(std::vector<LoadedAp> aps) {
  struct Ranked {
    const LoadedAp* ap;
    double worst;
  };
  std::vector<Ranked> ranked;
  for (const auto& ap : aps) {
    // The larger rise of the figures that have one.
    std::optional<double> worst;
    for (const RunMember& r : RUN_MEMBERS) {
      if (r.rise.empty() || !(r.shown & SHOW_WORST_LOADED)) continue;
      if (const auto rise = number(ap.figures, r.rise)) worst = std::max(worst.value_or(*rise), *rise);
    }
    if (worst) ranked.push_back({&ap, *worst});
  }
  std::sort(ranked.begin(), ranked.end(), [](const Ranked& x, const Ranked& y) {
    if (x.worst != y.worst) return x.worst > y.worst;
    if (x.ap->runs != y.ap->runs) return x.ap->runs > y.ap->runs;
    return x.ap->bssid < y.ap->bssid;
  });
  if (ranked.size() > WORST_LOADED_LIMIT) ranked.resize(WORST_LOADED_LIMIT);
  json out = json::array();
  for (const auto& r : ranked) {
    json row = {{"bssid", r.ap->bssid}, {"location", r.ap->location}, {"runs", r.ap->runs}};
    row.update(r.ap->figures);
    row["registry_building"] = r.ap->registry_building;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace lumora::service
