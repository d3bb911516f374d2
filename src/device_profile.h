// Device profile (OS, processors, memory, Wi-Fi standard) and the
// hardware-relative download score.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/run_command.h"
#include "score.h"

namespace lumora {

// (standard, download ceiling in Mbps); "unknown" has none.
extern const std::vector<std::pair<std::string, std::optional<double>>> WIFI_STANDARD_CEILINGS;

struct DeviceProfile {
  std::string os;
  std::optional<int> cpu_cores;
  std::optional<long long> ram_gb;
  std::string wifi_standard = "unknown";
};

// Operating-system facts the profile reads, passed in so tests can fake them.
struct OsFacts {
  std::function<std::optional<std::uint64_t>()> memory_bytes;
  std::function<std::string()> os_family;
  std::function<std::optional<unsigned>()> logical_processors;
};
OsFacts real_os_facts();

std::string get_wifi_standard(const CommandRunner& run, const std::string& os);
DeviceProfile get_device_profile(const CommandRunner& run, const OsFacts& facts);
std::optional<double> adjusted_download_score(double download_mbps, const std::string& wifi_standard,
                                              double floor = 0);
// score_adjusted: the weighted total with the download sub-score replaced;
// absent when the standard has no ceiling.
std::optional<double> relative_score(const MetricValues& sub_scores, double download_mbps,
                                     const std::string& wifi_standard);

}  // namespace lumora
