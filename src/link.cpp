// Link inspection: runs the OS family's Wi-Fi tool and reads the network
// name, signal strength and access-point address from its text.
#include "link.h"

#include <charconv>

#include "platform/wifi_tools.h"
#include "platform/text_util.h"

namespace lumora {
namespace {

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// A BSSID field's value, lower-cased; an empty one is no address.
std::optional<std::string> bssid_value(std::string_view field) {
  std::string value = ascii_lower(trim_text(field));
  if (value.empty()) return std::nullopt;
  return value;
}

// Reads an optionally signed decimal whole number, surrounding blanks allowed.
std::optional<long long> whole_number(std::string_view s) {
  const std::string t = trim_text(s);
  std::string_view v = t;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
  (void)end;
  // Beyond any real level: saturate, the quality is limited anyway.
  constexpr long long BIG = 1'000'000'000;
  if (ec != std::errc() || magnitude > static_cast<unsigned long long>(BIG)) {
    return negative ? -BIG : BIG;
  }
  const auto m = static_cast<long long>(magnitude);
  return negative ? -m : m;
}

std::string remove_all(std::string_view s, std::string_view what) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = s.find(what, pos);
    out.append(s.substr(pos, hit == std::string_view::npos ? std::string_view::npos : hit - pos));
    if (hit == std::string_view::npos) return out;
    pos = hit + what.size();
  }
}

}  // namespace

std::vector<std::string> split_terse(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\\' && i + 1 < line.size()) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

namespace {

// "92%" or "92 %": one to three digits and a percent sign.
bool is_percentage(std::string_view v) {
  std::size_t digits = 0;
  while (digits < v.size() && v[digits] >= '0' && v[digits] <= '9') ++digits;
  if (digits == 0 || digits > 3) return false;
  std::string_view rest = v.substr(digits);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return rest == "%";
}

}  // namespace

std::string hidden_link_notice(LinkHidden hidden) {
  switch (hidden) {
    case LinkHidden::No:
      return "";
    case LinkHidden::WindowsLocationConsent:
      return "[!] Windows hides the Wi-Fi details until location access is allowed for desktop "
             "apps: Settings > Privacy & security > Location, turn on \"Let desktop apps access "
             "your location\" (or run: start ms-settings:privacy-location).";
    case LinkHidden::MacosRedacted:
      return "[!] macOS hides the Wi-Fi network name and access point until Location Services is "
             "allowed for the terminal app that runs this program: System Settings > Privacy & "
             "Security > Location Services.";
  }
  return "";
}

std::optional<int> signal_percent(std::string_view signal) {
  const std::string t = trim_text(signal);
  if (!is_percentage(t)) return std::nullopt;
  const std::optional<long long> n = whole_number(t.substr(0, t.find_first_not_of("0123456789")));
  if (!n || *n > 100) return std::nullopt;
  return static_cast<int>(*n);
}

LinkInfo parse_netsh_interfaces(std::string_view text) {
  LinkInfo info;
  if (contains(text, "ms-settings:privacy-location")) info.hidden = LinkHidden::WindowsLocationConsent;
  // Displays in other languages name the signal line otherwise ("Señal",
  // "信号"): there its value's shape finds it.
  const bool signal_labelled = contains(text, "Signal");
  bool block_signal = false;  // the current interface block has its signal
  for (std::string_view line : split_at(text, '\n')) {
    if (trim_text(line).empty()) block_signal = false;
    const bool ssid_line = contains(line, " SSID") && !contains(line, "BSSID");
    if (ssid_line) {
      // The whole value: a network name may itself contain ":".
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return info;
      info.ssid = trim_text(line.substr(colon + 1));
    }
    if (!signal_labelled && !block_signal && !ssid_line && !contains(line, "BSSID")) {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string value = trim_text(line.substr(colon + 1));
        if (is_percentage(value)) {
          info.signal = std::move(value);
          block_signal = true;
        }
      }
    }
    if (contains(line, "Signal")) {
      const auto pieces = split_at(line, ':');
      if (pieces.size() < 2) return info;
      info.signal = trim_text(pieces[1]);
    }
    if (contains(line, "BSSID")) {
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) return info;
      info.bssid = bssid_value(line.substr(colon + 1));
    }
  }
  return info;
}

LinkInfo parse_system_profiler(std::string_view text) {
  std::vector<std::string> lines;
  for (std::string_view raw : split_at(text, '\n')) {
    std::string line = trim_text(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  }
  LinkInfo info;
  static constexpr std::string_view REDACTED = "<redacted>";
  bool current_network = false, bssid_line = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (contains(line, "Current Network Information:") && i + 1 < lines.size()) {
      // The next line is the network's name as a heading, "CampusNet:". Only
      // that closing colon goes; a colon inside the name stays.
      std::string_view name = lines[i + 1];
      if (!name.empty() && name.back() == ':') name.remove_suffix(1);
      std::string ssid = trim_text(name);
      if (!contains(ssid, "Network Type")) {
        current_network = true;
        // Without Location Services the name reads "<redacted>": no name.
        if (ssid == REDACTED) {
          info.hidden = LinkHidden::MacosRedacted;
        } else {
          info.ssid = std::move(ssid);
        }
      }
    }
    if (contains(line, "Signal / Noise:")) {
      // "Signal / Noise: -67 dBm / -92 dBm": the level before the "/".
      std::string_view level = split_at(line, ':')[1];
      level = level.substr(0, level.find('/'));
      const std::optional<long long> dbm = whole_number(remove_all(trim_text(level), " dBm"));
      if (!dbm) return info;
      const long long quality = *dbm >= -50 ? 100 : *dbm <= -100 ? 0 : 2 * (*dbm + 100);
      info.signal = std::to_string(quality) + "%";
    }
    if (contains(line, "BSSID:")) {
      const std::string_view value = line.substr(line.find(':') + 1);
      info.bssid = trim_text(value) == REDACTED ? std::nullopt : bssid_value(value);
      if (!info.bssid) info.hidden = LinkHidden::MacosRedacted;
      bssid_line = true;
    }
  }
  if (current_network && !bssid_line) info.hidden = LinkHidden::MacosRedacted;
  return info;
}

LinkInfo parse_nmcli(std::string_view text) {
  LinkInfo info;
  for (std::string_view line : split_at(text, '\n')) {
    if (line.substr(0, 3) != "yes") continue;
    const std::vector<std::string> fields = split_terse(line);
    if (fields.size() < 2) return info;
    info.ssid = fields[1];
    if (fields.size() < 3) return info;
    info.signal = fields[2] + "%";
    if (fields.size() > 3) info.bssid = bssid_value(fields[3]);
  }
  return info;
}

LinkInfo get_signal_info(const CommandRunner& run, const std::string& os) {
  // Shell line, no time limit, stderr to the console, non-zero exit fails.
  Command cmd;
  LinkInfo (*parse)(std::string_view) = nullptr;
  if (os == "Windows") {
    cmd.shell_line = NETSH_SHOW_INTERFACES;
    // netsh writes in the console's output code page (UTF-8 once the
    // program has set it); the consent message comes with a failing exit.
    cmd.decoding = Decoding::SystemDefault;
    cmd.nonzero_is_failure = false;
    parse = parse_netsh_interfaces;
  } else if (os == "Darwin") {
    cmd.shell_line = SYSTEM_PROFILER_AIRPORT;
    cmd.decoding = Decoding::Utf8Strict;
    parse = parse_system_profiler;
  } else if (os == "Linux") {
    cmd.shell_line = NMCLI_WIFI_LIST;
    cmd.decoding = Decoding::Utf8Strict;
    parse = parse_nmcli;
  } else {
    return {};
  }
  try {
    const Result<std::string> out = run(cmd);
    if (!out) return {};
    LinkInfo info = parse(*out);
    info.tool_text = *out;
    return info;
  } catch (...) {
    return {};  // a runner that throws is a failed tool
  }
}

}  // namespace lumora
