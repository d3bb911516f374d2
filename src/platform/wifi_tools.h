// The operating-system Wi-Fi tools the program reads, as exact command lines.
// Link inspection, the Wi-Fi standard detection and the BSSID lookup all use
// these, so every caller asks each tool the same question.
#pragma once
#include <string>
#include <vector>

namespace lumora {

// Windows: the wireless interfaces, one "label : value" pair per line.
inline constexpr char NETSH_SHOW_INTERFACES[] = "netsh wlan show interfaces";

// macOS: the indented Wi-Fi report (current network, other local networks).
inline constexpr char SYSTEM_PROFILER_AIRPORT[] = "/usr/sbin/system_profiler SPAirPortDataType";

// Linux: one terse line per visible network, "active:ssid:signal:bssid";
// ":" and "\" inside a value are escaped as "\:" and "\\".
inline constexpr char NMCLI_WIFI_LIST[] = "nmcli -t -f active,ssid,signal,bssid dev wifi";

// Linux: the names of the wireless interfaces, one per line (shell line).
inline constexpr char IW_INTERFACE_NAMES[] = "iw dev 2>/dev/null | awk '/Interface/{print $2}'";

// Linux: the link report of one interface, run without a shell so the
// interface name is never read by one.
inline std::vector<std::string> iw_link_argv(const std::string& interface_name) {
  return {"iw", "dev", interface_name, "link"};
}

// The link's evidence and the gateway, each run without a shell; the caller
// gives each a time limit.

// Linux: the interface's station entry (its access point): transmit
// packets, retries and failures, read before and after the bandwidth test.
inline std::vector<std::string> iw_station_dump_argv(const std::string& interface_name) {
  return {"iw", "dev", interface_name, "station", "dump"};
}

// Linux, where iw gives nothing: the channel and frequency of each visible
// network, terse, "active:chan:freq" ("yes:36:5180 MHz").
inline std::vector<std::string> nmcli_channel_argv() {
  return {"nmcli", "-t", "-f", "active,chan,freq", "dev", "wifi"};
}

// Linux: the interface's IPv4 default routes ("default via A ... metric M").
inline std::vector<std::string> ip_route_default_argv(const std::string& interface_name) {
  return {"ip", "-4", "route", "show", "default", "dev", interface_name};
}

// macOS: the default route, with its "gateway:" and "interface:" lines.
inline std::vector<std::string> route_get_default_argv() { return {"/sbin/route", "-n", "get", "default"}; }

// Windows: the IPv4 routes to 0.0.0.0, active and persistent.
inline std::vector<std::string> route_print_default_argv() { return {"route", "print", "-4", "0.0.0.0"}; }

}  // namespace lumora
