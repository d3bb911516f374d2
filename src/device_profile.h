// Device profile (OS, processors, memory, Wi-Fi standard) and the
// hardware-relative download score.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// The adapter's standard from each tool's text; pure. Each gives one of
// "802.11ax", "802.11ac", "802.11n", "unknown".
// netsh: first "Radio type\s*:\s*(.+)" match, where "\s" crosses line breaks
// and "." is any byte but LF; the token trimmed and lower-cased: "ax" or "6"
// -> ax, "ac" -> ac, "n" -> n. Without that label (another display
// language), the first non-SSID line whose value starts with "802.11".
std::string wifi_standard_from_netsh(std::string_view text);
// system_profiler: first "PHY Mode:\s*(.+)" match, same rules, no "6" test.
std::string wifi_standard_from_system_profiler(std::string_view text);
// iw dev <if> link: the modulation named on its bitrate lines. "EHT" (Wi-Fi
// 7) -> unknown, as it has no detection of its own; then "HE-MCS" or "HE "
// -> ax, "VHT-MCS" -> ac, "MCS" -> n. Case-sensitive.
std::string wifi_standard_from_iw_link(std::string_view text);

// Runs the OS family's tool through `run` (5 s limit per call, lenient UTF-8,
// non-zero exit is a failure); on Linux the first wireless interface, then
// "iw dev <name> link" as an argument vector. Never fails: "unknown".
std::string get_wifi_standard(const CommandRunner& run, const std::string& os);
// Memory first, then OS family, processor count and Wi-Fi standard; a fact
// that cannot be read stays absent. ram_gb: bytes / 2^30, ties to even.
DeviceProfile get_device_profile(const CommandRunner& run, const OsFacts& facts);
// (download - floor) / (ceiling - floor) x 100, limited to 0..100, one
// decimal; absent when the standard has no ceiling.
std::optional<double> adjusted_download_score(double download_mbps, const std::string& wifi_standard,
                                              double floor = 0);
// score_adjusted: the weighted total with the download sub-score replaced;
// absent when the standard has no ceiling.
std::optional<double> relative_score(const MetricValues& sub_scores, double download_mbps,
                                     const std::string& wifi_standard);

}  // namespace lumora
