// The run's evidence about the Wi-Fi hop, gathered around the bandwidth
// test: the link's figures from the Wi-Fi tool, the access point's transmit
// counters before and after, the BSSID after, and the default gateway's
// round trip idle and during each transfer. Every command here is an
// argument vector with a HOP_TOOL_LIMIT_S limit; nothing here fails a run:
// what cannot be read is absent.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "link.h"
#include "link_evidence.h"
#include "platform/background_command.h"
#include "platform/run_command.h"
#include "result.h"
#include "station_counters.h"

namespace lumora {

inline constexpr double HOP_TOOL_LIMIT_S = 5;
// Replies of the gateway's idle echo.
inline constexpr int GATEWAY_IDLE_ECHOES = 5;
// A side echo's figure needs this many replies after the transfer's first
// second.
inline constexpr std::size_t SIDE_ECHO_MIN_REPLIES = 5;

// The Linux tools' view before the test: the first wireless interface and
// its link report (iw dev IF link); both empty when there is none.
struct IwLink {
  std::string interface_name;
  std::string text;
};
IwLink read_iw_link(const CommandRunner& run);

// The link's figures: on Windows and macOS read from the text the link
// stage's tool already printed (link.tool_text); on Linux from `iw` (its
// link report), and where that gives no member at all, the channel and
// frequency from nmcli.
LinkEvidence read_link_evidence(const CommandRunner& run, const std::string& os, const LinkInfo& link,
                                const IwLink& iw);

// iw dev IF station dump's counters; empty without an interface or a reply.
StationCounters read_station_counters(const CommandRunner& run, const std::string& interface_name);

// The Wi-Fi interface's IPv4 default gateway from the OS family's routing
// tool; `fixed` (the build profile's, non-empty) is used as it is instead.
std::optional<std::string> find_gateway(const CommandRunner& run, const std::string& os,
                                        const std::string& interface_name, const std::string& fixed);

// The median (one decimal) of the reply times ping printed; absent with
// fewer than `min_replies` once the first `skip` replies are dropped.
std::optional<double> echo_median(std::string_view output, std::size_t skip, std::size_t min_replies);

// The gateway's idle round trip: the jitter probe's echo command,
// GATEWAY_IDLE_ECHOES replies, their median; absent when none answers.
std::optional<double> gateway_idle_ms(const CommandRunner& run, const std::string& os,
                                      const std::string& gateway);

// The side echo during a transfer: Linux and macOS "ping -n -i 0.2 GW",
// Windows "ping -n 600 GW" (once a second), both streams captured.
Command side_echo_command(const std::string& os, const std::string& gateway);
// How many of its first replies fall in the transfer's first second.
std::size_t side_echo_skip(const std::string& os);

// `transfer` with the side echo around it: the echo is started just before
// the transfer and killed and read just after it, whatever the transfer
// gave; `*out` is set to its median (SIDE_ECHO_MIN_REPLIES or more after
// the first second), or left absent. Without a runner or a gateway the
// transfer runs alone.
std::function<Result<double>()> with_side_echo(std::function<Result<double>()> transfer,
                                               BackgroundRunner start, std::string os,
                                               std::optional<std::string> gateway,
                                               std::optional<double>* out);

}  // namespace lumora
