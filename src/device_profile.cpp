// Placeholder: the device profile is neutral until built.
#include "device_profile.h"

#include "platform/os_info.h"

namespace lumora {
const std::vector<std::pair<std::string, std::optional<double>>> WIFI_STANDARD_CEILINGS = {
    {"802.11n", 150}, {"802.11ac", 433}, {"802.11ax", 600}, {"802.11be", 1000}, {"unknown", std::nullopt}};
OsFacts real_os_facts() { return {total_memory_bytes, os_family, logical_processors}; }
std::string get_wifi_standard(const CommandRunner&, const std::string&) { return "unknown"; }
DeviceProfile get_device_profile(const CommandRunner&, const OsFacts& facts) {
  DeviceProfile p;
  p.os = facts.os_family();
  return p;
}
std::optional<double> adjusted_download_score(double, const std::string&, double) { return std::nullopt; }
std::optional<double> relative_score(const MetricValues&, double, const std::string&) { return std::nullopt; }
}  // namespace lumora
