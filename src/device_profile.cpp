// Device profile: OS family, processors, memory and the adapter's Wi-Fi
// standard, and the download sub-score measured against that standard.
#include "device_profile.h"

#include <climits>
#include <regex>
#include <utility>

#include "contract.h"
#include "link.h"
#include "numtext.h"
#include "platform/os_info.h"
#include "platform/wifi_tools.h"
#include "platform/text_util.h"

namespace lumora {

const std::vector<std::pair<std::string, std::optional<double>>> WIFI_STANDARD_CEILINGS = {
    {std::string(WIFI_STANDARDS[WIFI_N]), 150},
    {std::string(WIFI_STANDARDS[WIFI_AC]), 433},
    {std::string(WIFI_STANDARDS[WIFI_AX]), 600},
    {std::string(WIFI_STANDARDS[WIFI_BE]), 1000},
    {std::string(WIFI_STANDARDS[WIFI_UNKNOWN]), std::nullopt}};

OsFacts real_os_facts() { return {total_memory_bytes, os_family, logical_processors}; }

namespace {

constexpr double TOOL_TIME_LIMIT_S = 5;

std::string standard_name(WifiStandard w) { return std::string(WIFI_STANDARDS[w]); }

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// One tool call of the profile: 5 s limit, UTF-8 dropping invalid input,
// stderr to the console, and every failure as empty text.
std::string _run(const CommandRunner& run, Command cmd) {
  cmd.time_limit_s = TOOL_TIME_LIMIT_S;
  cmd.decoding = Decoding::Utf8Lenient;
  cmd.capture_stderr = false;
  cmd.nonzero_is_failure = true;
  try {
    Result<std::string> out = run(cmd);
    return out ? std::move(out).take() : std::string();
  } catch (...) {
    return "";
  }
}

// The first match's group, trimmed and lower-cased; absent without a match.
// ECMAScript "\s" already matches CR and LF; "." would also stop at CR, so
// the value is "[^\n]+": a trailing CR is captured and then trimmed away.
std::optional<std::string> labelled_token(std::string_view text, const std::regex& re) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, re)) return std::nullopt;
  return ascii_lower(trim_text(std::string_view(&*m[1].first, static_cast<std::size_t>(m[1].length()))));
}

std::optional<long long> gib_rounded(std::uint64_t bytes) {
  // bytes / 2^30 to the nearest integer, a tie (exactly half) to even.
  constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
  std::uint64_t q = bytes / GIB;
  const std::uint64_t r = bytes % GIB;
  if (r > GIB / 2 || (r == GIB / 2 && (q & 1) != 0)) ++q;
  return static_cast<long long>(q);
}

template <class T>
std::optional<T> ask_fact(const std::function<std::optional<T>()>& fact) {
  if (!fact) return std::nullopt;
  try {
    return fact();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

namespace {

// Displays in other languages name the radio type otherwise ("Funktyp",
// "Type de radio", "无线电类型"): there the first line whose value starts with
// "802.11" is it.
std::optional<std::string> radio_type_by_shape(std::string_view text) {
  for (std::string_view line : split_at(text, '\n')) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (contains(line, "SSID")) continue;  // a network may be named "802.11 lab"
    const std::string value = trim_text(line.substr(colon + 1));
    if (value.rfind("802.11", 0) == 0) return ascii_lower(value);
  }
  return std::nullopt;
}

}  // namespace

std::string wifi_standard_from_netsh(std::string_view text) {
  static const std::regex RADIO_TYPE("Radio type\\s*:\\s*([^\n]+)", std::regex::ECMAScript);
  std::optional<std::string> token = labelled_token(text, RADIO_TYPE);
  if (!token) token = radio_type_by_shape(text);
  if (!token) return standard_name(WIFI_UNKNOWN);
  if (contains(*token, "ax") || contains(*token, "6")) return standard_name(WIFI_AX);
  if (contains(*token, "ac")) return standard_name(WIFI_AC);
  if (contains(*token, "n")) return standard_name(WIFI_N);
  return standard_name(WIFI_UNKNOWN);
}

std::string wifi_standard_from_system_profiler(std::string_view text) {
  static const std::regex PHY_MODE("PHY Mode:\\s*([^\n]+)", std::regex::ECMAScript);
  const std::optional<std::string> token = labelled_token(text, PHY_MODE);
  if (!token) return standard_name(WIFI_UNKNOWN);
  if (contains(*token, "ax")) return standard_name(WIFI_AX);
  if (contains(*token, "ac")) return standard_name(WIFI_AC);
  if (contains(*token, "n")) return standard_name(WIFI_N);
  return standard_name(WIFI_UNKNOWN);
}

std::string wifi_standard_from_iw_link(std::string_view text) {
  // Only the rate lines ("rx bitrate:", "tx bitrate:") name the modulation;
  // the SSID line is free text ("THE LAB" holds "HE ").
  std::string rates;
  for (std::string_view line : split_at(text, '\n')) {
    if (contains(line, "bitrate")) {
      rates += line;
      rates += '\n';
    }
  }
  // "EHT-MCS" contains "MCS": test it first, or a Wi-Fi 7 link would pass
  // for 802.11n and be rated against the wrong ceiling.
  if (contains(rates, "EHT")) return standard_name(WIFI_UNKNOWN);
  if (contains(rates, "HE-MCS") || contains(rates, "HE ")) return standard_name(WIFI_AX);
  if (contains(rates, "VHT-MCS")) return standard_name(WIFI_AC);
  if (contains(rates, "MCS")) return standard_name(WIFI_N);
  return standard_name(WIFI_UNKNOWN);
}

std::string get_wifi_standard(const CommandRunner& run, const std::string& os) {
  Command cmd;
  if (os == "Windows") {
    cmd.shell_line = NETSH_SHOW_INTERFACES;
    return wifi_standard_from_netsh(_run(run, cmd));
  }
  if (os == "Darwin") {
    cmd.shell_line = SYSTEM_PROFILER_AIRPORT;
    return wifi_standard_from_system_profiler(_run(run, cmd));
  }
  if (os == "Linux") {
    cmd.shell_line = IW_INTERFACE_NAMES;
    const std::string names = trim_text(_run(run, cmd));
    if (names.empty()) return standard_name(WIFI_UNKNOWN);
    const std::string name = trim_text(split_at(names, '\n')[0]);
    Command link;
    link.argv = iw_link_argv(name);
    return wifi_standard_from_iw_link(_run(run, link));
  }
  return standard_name(WIFI_UNKNOWN);
}

DeviceProfile get_device_profile(const CommandRunner& run, const OsFacts& facts) {
  DeviceProfile p;
  if (const std::optional<std::uint64_t> bytes = ask_fact(facts.memory_bytes)) {
    p.ram_gb = gib_rounded(*bytes);
  }
  if (facts.os_family) {
    try {
      p.os = facts.os_family();
    } catch (...) {
      p.os.clear();
    }
  }
  if (const std::optional<unsigned> cores = ask_fact(facts.logical_processors); cores && *cores > 0) {
    p.cpu_cores = *cores > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(*cores);
  }
  p.wifi_standard = get_wifi_standard(run, p.os);
  return p;
}

std::optional<double> adjusted_download_score(double download_mbps, const std::string& wifi_standard,
                                              double floor) {
  std::optional<double> ceiling;
  for (const auto& [standard, limit] : WIFI_STANDARD_CEILINGS) {
    if (standard == wifi_standard) ceiling = limit;
  }
  if (!ceiling || *ceiling == 0 || *ceiling == floor) return std::nullopt;
  const double ratio = (download_mbps - floor) / (*ceiling - floor);
  return round_to(clamp(ratio * 100, 0, 100), 1);
}

std::optional<double> relative_score(const MetricValues& sub_scores, double download_mbps,
                                     const std::string& wifi_standard) {
  const std::optional<double> adjusted = adjusted_download_score(download_mbps, wifi_standard, 0);
  if (!adjusted) return std::nullopt;
  MetricValues copy = sub_scores;
  copy[DOWNLOAD] = *adjusted;
  return weighted_total(copy);
}

}  // namespace lumora
