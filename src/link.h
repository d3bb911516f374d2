// Wireless link inspection: network name, signal strength and BSSID from the
// operating system's Wi-Fi tool.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "platform/run_command.h"

namespace lumora {

struct LinkInfo {
  std::string ssid = "Unknown";
  std::string signal = "N/A";
  std::optional<std::string> bssid;
};

// Parsers of each tool's text; pure.
LinkInfo parse_netsh_interfaces(std::string_view text);
LinkInfo parse_system_profiler(std::string_view text);
LinkInfo parse_nmcli(std::string_view text);

// Runs the OS family's tool through `run`; never fails.
LinkInfo get_signal_info(const CommandRunner& run, const std::string& os);

}  // namespace lumora
