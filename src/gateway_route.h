// The default gateway (IPv4) of the Wi-Fi interface, from each OS family's
// routing tool. The address is the one the gateway probes echo, so only a
// dotted IPv4 address of four decimal parts is ever returned.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// `text` is a dotted IPv4 address: four parts of 1-3 digits, each 0..255,
// without a leading zero ("0" itself allowed), nothing around it.
bool is_dotted_ipv4(std::string_view text);

// Linux, ip -4 route show default dev IF: the lines "default via A ...";
// of several, the one with the lowest "metric" (none counts as 0), the first
// of equals. A "default dev IF" route without "via" has no gateway.
std::optional<std::string> parse_ip_route_default(std::string_view text);

// macOS, route -n get default: the "gateway:" line's address. With
// `interface_name` given, a route whose "interface:" line names another
// interface (the default route leaves by Ethernet) gives none.
std::optional<std::string> parse_route_get_default(std::string_view text,
                                                   std::optional<std::string_view> interface_name);

// Windows, route print -4 0.0.0.0: the active routes' rows "0.0.0.0 0.0.0.0
// GATEWAY INTERFACE METRIC" (five columns, whatever the display language; the
// persistent routes' rows have four, and an "On-link" gateway is no address).
// With `interface_address` given, the row whose interface is that address;
// otherwise, or when no row is, the row with the lowest metric.
std::optional<std::string> parse_route_print_default(std::string_view text,
                                                     std::optional<std::string_view> interface_address);

// The address 0.0.0.0 is no gateway: every reader above refuses it.

}  // namespace lumora
