// The registry client: cached lookups, votes and a stand-alone BSSID reader.
#include "bssid_resolver.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "link.h"
#include "platform/file_replace.h"
#include "platform/wifi_tools.h"
#include "platform/text_util.h"

namespace lumora {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// JSON string literal; ascii=true writes every non-ASCII character as \u
// escapes (surrogate pairs beyond the BMP). Bytes that are not UTF-8 become
// U+FFFD instead of failing.
std::string string_text(const std::string& s, bool ascii) {
  return json(s).dump(-1, ' ', ascii, json::error_handler_t::replace);
}

// The service's notion of "true": anything but false, null, 0, "" and an
// empty array or object.
bool truthy(const json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  // json::empty() is false for every string, so text is asked directly.
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

std::optional<std::string> lookup(const RegistryEnv& env, const std::string& bssid) {
  HttpRequest req;
  req.method = "GET";
  req.url = env.server_base + LOOKUP_PATH + percent_encode_segment(bssid);
  req.headers = {{SKIP_WARNING_HEADER, "true"}};
  req.time_limit_s = REGISTRY_TIME_LIMIT_S;
  const Result<HttpReply> reply = env.http(req);
  if (!reply || reply.value().status != 200) return std::nullopt;
  const json doc = json::parse(reply.value().body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto confirmed = doc.find(LOOKUP_CONFIRMED);
  const auto building = doc.find(LOOKUP_BUILDING);
  if (confirmed == doc.end() || !truthy(*confirmed)) return std::nullopt;
  if (building == doc.end() || !building->is_string()) return std::nullopt;
  return building->get<std::string>();
}

// The first word after "Connected to" in an `iw dev IF link` report.
std::optional<std::string> bssid_from_iw_link(std::string_view text) {
  static constexpr std::string_view LABEL = "Connected to";
  for (std::string_view line : split_at(text, '\n')) {
    const auto at = line.find(LABEL);
    if (at == std::string_view::npos) continue;
    std::istringstream words{std::string(line.substr(at + LABEL.size()))};
    std::string word;
    if (!(words >> word)) return std::nullopt;
    return ascii_lower(word);
  }
  return std::nullopt;
}

}  // namespace

BssidCache _load_cache(const std::string& path) {
  BssidCache cache;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return cache;  // missing or unreadable
    std::stringstream text;
    text << in.rdbuf();
    const ordered_json doc = ordered_json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return cache;
    for (const auto& [name, value] : doc.items()) {
      if (value.is_string()) cache.emplace_back(name, value.get<std::string>());
    }
  } catch (...) {
    cache.clear();
  }
  return cache;
}

std::string cache_text(const BssidCache& cache) {
  std::string text = "{";
  for (std::size_t i = 0; i < cache.size(); ++i) {
    if (i > 0) text += ", ";
    text += string_text(cache[i].first, true) + ": " + string_text(cache[i].second, true);
  }
  text += "}";
  return text;
}

void _save_cache(const BssidCache& cache, const std::string& path) {
  try {
    replace_file_contents(path, cache_text(cache));
  } catch (...) {
    // An unwritable cache only means the service is asked again next time.
  }
}

std::string percent_encode_segment(std::string_view text) {
  static constexpr std::string_view KEEP = "-._~!$&'()*+,;=:@";
  static constexpr char HEX[] = "0123456789ABCDEF";
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       KEEP.find(ch) != std::string_view::npos) &&
                      !only_dots;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}

std::optional<std::string> resolve_building(const RegistryEnv& env, const std::optional<std::string>& bssid) {
  if (!bssid || bssid->empty()) return std::nullopt;
  try {
    BssidCache cache = _load_cache(env.cache_file);
    for (const auto& [name, building] : cache) {
      if (name == *bssid) return building;
    }
    std::optional<std::string> building = lookup(env, *bssid);
    if (!building) return std::nullopt;
    cache.emplace_back(*bssid, *building);
    _save_cache(cache, env.cache_file);
    return building;
  } catch (...) {
    return std::nullopt;
  }
}

void submit_bssid_vote(const RegistryEnv& env, const std::optional<std::string>& bssid,
                       const std::string& building) {
  if (!bssid || bssid->empty()) return;
  try {
    HttpRequest req;
    req.method = "POST";
    req.url = env.server_base + VOTE_PATH;
    req.headers = {{CONTENT_TYPE_HEADER, JSON_MEDIA_TYPE}, {SKIP_WARNING_HEADER, "true"}};
    req.body = "{\"" + std::string(VOTE_BSSID) + "\": " + string_text(*bssid, false) + ", \"" +
               VOTE_BUILDING + "\": " + string_text(building, false) + "}";
    req.time_limit_s = REGISTRY_TIME_LIMIT_S;
    env.http(req);  // the reply is not used
  } catch (...) {
  }
}

std::optional<std::string> get_bssid(const CommandRunner& run, const std::string& os) {
  // The tools' own settings: no time limit, stderr to the console, a
  // non-zero exit is a failure, undecodable bytes are dropped.
  try {
    Command cmd;
    if (os == "Windows") {
      cmd.shell_line = NETSH_SHOW_INTERFACES;
      cmd.decoding = Decoding::Cp1252Lenient;
      const auto out = run(cmd);
      // The link reader's own parser, so the two never disagree.
      return out ? parse_netsh_interfaces(*out).bssid : std::nullopt;
    }
    if (os == "Darwin") {
      cmd.shell_line = SYSTEM_PROFILER_AIRPORT;
      cmd.decoding = Decoding::Utf8Lenient;
      const auto out = run(cmd);
      return out ? parse_system_profiler(*out).bssid : std::nullopt;
    }
    if (os == "Linux") {
      cmd.shell_line = IW_INTERFACE_NAMES;
      cmd.decoding = Decoding::Utf8Lenient;
      const auto names = run(cmd);
      if (!names) return std::nullopt;
      const std::string trimmed = trim_text(*names);
      if (trimmed.empty()) return std::nullopt;
      const std::string iface = trim_text(split_at(trimmed, '\n').front());
      Command link;
      link.argv = iw_link_argv(iface);
      link.decoding = Decoding::Utf8Lenient;
      const auto report = run(link);
      return report ? bssid_from_iw_link(*report) : std::nullopt;
    }
  } catch (...) {
  }
  return std::nullopt;
}

}  // namespace lumora
