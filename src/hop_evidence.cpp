// Runs the Wi-Fi hop's tools and reads them with the pure readers.
#include "hop_evidence.h"

#include <algorithm>
#include <vector>

#include "gateway_route.h"
#include "numtext.h"
#include "platform/text_util.h"
#include "platform/wifi_tools.h"
#include "probes.h"

namespace lumora {
namespace {

// A tool's text, or empty: a missing tool, a limit reached or a runner that
// throws is no text.
std::string tool_text(const CommandRunner& run, const Command& cmd) {
  try {
    const Result<std::string> out = run(cmd);
    return out ? *out : std::string();
  } catch (...) {
    return {};
  }
}

Command hop_command(std::vector<std::string> argv) {
  Command c;
  c.argv = std::move(argv);
  c.time_limit_s = HOP_TOOL_LIMIT_S;
  c.decoding = Decoding::Utf8Lenient;
  return c;
}

}  // namespace

IwLink read_iw_link(const CommandRunner& run) {
  // The interface list is the design's shell line, given a limit here.
  Command names;
  names.shell_line = IW_INTERFACE_NAMES;
  names.time_limit_s = HOP_TOOL_LIMIT_S;
  names.decoding = Decoding::Utf8Lenient;
  const std::string listed = trim_text(tool_text(run, names));
  if (listed.empty()) return {};
  IwLink iw;
  iw.interface_name = trim_text(split_at(listed, '\n').front());
  if (iw.interface_name.empty()) return {};
  iw.text = tool_text(run, hop_command(iw_link_argv(iw.interface_name)));
  return iw;
}

LinkEvidence read_link_evidence(const CommandRunner& run, const std::string& os, const LinkInfo& link,
                                const IwLink& iw) {
  if (os == "Windows") return parse_netsh_evidence(link.tool_text);
  if (os == "Darwin") return parse_system_profiler_evidence(link.tool_text);
  if (os != "Linux") return {};
  const LinkEvidence from_iw = parse_iw_link_evidence(iw.text);
  if (from_iw != LinkEvidence{}) return from_iw;
  return parse_nmcli_channel(tool_text(run, hop_command(nmcli_channel_argv())));
}

StationCounters read_station_counters(const CommandRunner& run, const std::string& interface_name) {
  if (interface_name.empty()) return {};
  return parse_iw_station_dump(tool_text(run, hop_command(iw_station_dump_argv(interface_name))));
}

std::optional<std::string> find_gateway(const CommandRunner& run, const std::string& os,
                                        const std::string& interface_name, const std::string& fixed) {
  if (!fixed.empty()) return fixed;
  if (os == "Linux") {
    if (interface_name.empty()) return std::nullopt;
    return parse_ip_route_default(tool_text(run, hop_command(ip_route_default_argv(interface_name))));
  }
  if (os == "Darwin")
    return parse_route_get_default(tool_text(run, hop_command(route_get_default_argv())), {});
  if (os == "Windows") {
    Command c = hop_command(route_print_default_argv());
    c.decoding = Decoding::SystemDefault;
    return parse_route_print_default(tool_text(run, c), {});
  }
  return std::nullopt;
}

std::optional<double> echo_median(std::string_view output, std::size_t skip, std::size_t min_replies) {
  const EchoReplies replies = echo_replies(output);
  if (replies.times.size() <= skip) return std::nullopt;
  std::vector<double> t(replies.times.begin() + static_cast<std::ptrdiff_t>(skip), replies.times.end());
  if (t.size() < std::max<std::size_t>(min_replies, 1)) return std::nullopt;
  std::sort(t.begin(), t.end());
  const std::size_t n = t.size();
  const double median = n % 2 == 1 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  return round_to(median, 1);
}

std::optional<double> gateway_idle_ms(const CommandRunner& run, const std::string& os,
                                      const std::string& gateway) {
  return echo_median(tool_text(run, echo_command(os, gateway, GATEWAY_IDLE_ECHOES, HOP_TOOL_LIMIT_S)), 0, 1);
}

Command side_echo_command(const std::string& os, const std::string& gateway) {
  Command c;
  if (os == "Windows") {
    c.argv = {"ping", "-n", "600", gateway};
  } else {
    c.argv = {"ping", "-n", "-i", "0.2", gateway};
  }
  c.capture_stderr = true;
  c.decoding = Decoding::SystemDefault;
  return c;
}

std::size_t side_echo_skip(const std::string& os) { return os == "Windows" ? 1 : 5; }

std::function<Result<double>()> with_side_echo(std::function<Result<double>()> transfer,
                                               BackgroundRunner start, std::string os,
                                               std::optional<std::string> gateway,
                                               std::optional<double>* out) {
  if (!transfer || !start || !gateway) return transfer;
  return [transfer, start, os, gateway, out]() -> Result<double> {
    std::optional<BackgroundFinish> finish;
    try {
      if (Result<BackgroundFinish> started = start(side_echo_command(os, *gateway))) finish = *started;
    } catch (...) {
    }
    const Result<double> moved = transfer();
    if (finish) {
      try {
        if (const Result<std::string> text = (*finish)())
          *out = echo_median(*text, side_echo_skip(os), SIDE_ECHO_MIN_REPLIES);
      } catch (...) {
      }
    }
    return moved;
  };
}

}  // namespace lumora
