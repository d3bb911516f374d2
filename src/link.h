// Wireless link inspection: network name, signal strength and BSSID from the
// operating system's Wi-Fi tool.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/run_command.h"

namespace lumora {

// Why the tool kept the link details back, if it did.
enum class LinkHidden {
  No,
  WindowsLocationConsent,  // netsh asks for location access for desktop apps
  MacosRedacted,           // system_profiler shows <redacted> or no BSSID
};

struct LinkInfo {
  std::string ssid = "Unknown";
  std::string signal = "N/A";
  std::optional<std::string> bssid;
  LinkHidden hidden = LinkHidden::No;
  // The tool's whole text as get_signal_info read it (empty otherwise), for
  // the readers of the link's evidence.
  std::string tool_text;
};

// The "[!]" line that tells the user why the details are missing and how to
// allow them; empty when nothing was hidden.
std::string hidden_link_notice(LinkHidden hidden);

// Parsers of each tool's decoded text; pure. A later matching line overwrites
// an earlier one; a matching line that lacks its field (or, on macOS, a signal
// level that is not a whole number) ends the parse with the values so far.
//
// netsh: " SSID" line -> all text after its first ":" (a name may hold ":");
// "Signal" line -> the text between its first and second ":"; "BSSID" line ->
// all text after the first ":", lower-cased. In a display language without
// the "Signal" label, the first line of each interface block whose value is
// a percentage ("92%", "92 %") is the signal. The location-consent message
// (it names ms-settings:privacy-location) sets `hidden`.
LinkInfo parse_netsh_interfaces(std::string_view text);
// system_profiler: the line after "Current Network Information:" names the
// network (only its closing colon removed); "Signal / Noise: -67 dBm / -92
// dBm" -> 2 x (dBm + 100) limited to 0..100, as "66%"; "BSSID:" -> the
// address, lower-cased. A "<redacted>" name or address is no value; it, or a
// current network without a BSSID line, sets `hidden`.
LinkInfo parse_system_profiler(std::string_view text);
// nmcli -t: the lines starting with "yes"; fields split at unescaped ":" and
// unescaped ("\:" -> ":", "\\" -> "\"); ssid, signal + "%", bssid lower-cased.
LinkInfo parse_nmcli(std::string_view text);

// nmcli -t fields: split at ":" not preceded by an escaping "\", with the
// escapes undone ("\:" -> ":", "\\" -> "\"). The link record and the
// link's evidence read nmcli's lines through it.
std::vector<std::string> split_terse(std::string_view line);

// The signal strength of the header ("72%", "92 %") as a number of
// percent, 0..100; absent for "N/A" and anything else.
std::optional<int> signal_percent(std::string_view signal);

// Runs the OS family's tool through `run` ("Windows", "Darwin", "Linux"; any
// other family gives the defaults); never fails and prints nothing. netsh's
// output is decoded in the console's code page it was written in, and read
// whatever its exit status, so the consent message is seen.
LinkInfo get_signal_info(const CommandRunner& run, const std::string& os);

}  // namespace lumora
