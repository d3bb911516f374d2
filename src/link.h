// Wireless link inspection: network name, signal strength and BSSID from the
// operating system's Wi-Fi tool.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run_command.h"

namespace lumora {

struct LinkInfo {
  std::string ssid = "Unknown";
  std::string signal = "N/A";
  std::optional<std::string> bssid;
};

// Parsers of each tool's decoded text; pure. A later matching line overwrites
// an earlier one; a matching line that lacks its field (or, on macOS, a signal
// level that is not a whole number) ends the parse with the values so far.
//
// netsh: " SSID" line -> all text after its first ":" (a name may hold ":");
// "Signal" line -> the text between its first and second ":"; "BSSID" line ->
// all text after the first ":", lower-cased.
LinkInfo parse_netsh_interfaces(std::string_view text);
// system_profiler: the line after "Current Network Information:" names the
// network; "Signal / Noise: -67 dBm / -92 dBm" -> 2 x (dBm + 100) limited to
// 0..100, as "66%"; "BSSID:" -> the address, lower-cased.
LinkInfo parse_system_profiler(std::string_view text);
// nmcli -t: the lines starting with "yes"; fields split at unescaped ":" and
// unescaped ("\:" -> ":", "\\" -> "\"); ssid, signal + "%", bssid lower-cased.
LinkInfo parse_nmcli(std::string_view text);

// Runs the OS family's tool through `run` ("Windows", "Darwin", "Linux"; any
// other family gives the defaults); never fails and prints nothing.
LinkInfo get_signal_info(const CommandRunner& run, const std::string& os);

// Shared text helpers of the tool readers.
// Strips leading and trailing whitespace (ASCII and Unicode spaces) from
// UTF-8 text.
std::string trim_text(std::string_view s);
// ASCII lower case; other bytes unchanged.
std::string ascii_lower(std::string_view s);
// Splits at every `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> split_at(std::string_view s, char sep);

}  // namespace lumora
