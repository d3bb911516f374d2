// Input rules for the collection requests.
#include "rules/validate.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "buildings_data.h"
#include "contract.h"
#include "rules/json_text.h"

namespace lumora::service {
namespace {

using nlohmann::json;

constexpr std::size_t SHOWN_BYTES = 60;

// Cuts UTF-8 text to at most n bytes without splitting a character.
std::string cut_utf8(std::string_view s, std::size_t n) {
  if (s.size() <= n) return std::string(s);
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return std::string(s.substr(0, end)) + "...";
}

// The received value as it appears in messages: JSON text, shortened.
std::string shown(const json& v) { return cut_utf8(json_text(v), SHOWN_BYTES); }

std::string shown_text(std::string_view s) { return shown(json(cut_utf8(s, SHOWN_BYTES))); }

// A refusal naming the field, the rule it breaks and what was received.
Failure bad(std::string_view field, std::string_view rule, const std::string& received, int status = 422) {
  return refused(status, std::string(field) + ": " + std::string(rule) + "; received " + received,
                 std::string(field), std::string(rule));
}

// First control character (C0, DEL, C1) in valid UTF-8 text, or npos.
std::size_t find_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return i;
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) return i;
    }
  }
  return std::string_view::npos;
}

// A member name from the body as a message names it: shortened, and
// control characters shown as '?', so a hostile name cannot forge lines.
std::string shown_name(std::string_view name) {
  if (name.empty()) return "\"\"";
  std::string out = cut_utf8(name, SHOWN_BYTES);
  for (std::size_t at; (at = find_control(out)) != std::string_view::npos;)
    out.replace(at, static_cast<unsigned char>(out[at]) == 0xC2 ? 2 : 1, "?");
  return out;
}

Status check_text(std::string_view field, const std::string& s, std::size_t max_bytes) {
  if (s.size() > max_bytes)
    return bad(field, "must be at most " + std::to_string(max_bytes) + " bytes long",
               std::to_string(s.size()) + " bytes");
  if (find_control(s) != std::string_view::npos)
    return bad(field, "must not contain control characters", shown_text(s));
  return Done{};
}

// Reads a required (or nullable) number within [lo, hi].
Result<std::optional<double>> get_number(const json& obj, const char* field, double lo, double hi,
                                         std::string_view unit, bool nullable) {
  const std::string rule = "must be a number from " + json(lo).dump() + " to " + json(hi).dump() +
                           (unit.empty() ? "" : " (" + std::string(unit) + ")") +
                           (nullable ? " or null" : "");
  auto it = obj.find(field);
  if (it == obj.end()) {
    if (nullable) return std::optional<double>{};
    return bad(field, "is required and " + rule, "nothing");
  }
  if (it->is_null() && nullable) return std::optional<double>{};
  if (!it->is_number()) return bad(field, rule, shown(*it));
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < lo || v > hi) return bad(field, rule, shown(*it));
  return std::optional<double>{v};
}

Result<std::optional<std::string>> get_text(const json& obj, const char* field, std::size_t max_bytes,
                                            bool nullable) {
  auto it = obj.find(field);
  const std::string rule = nullable ? "must be a string or null" : "must be a string";
  if (it == obj.end()) {
    if (nullable) return std::optional<std::string>{};
    return bad(field, "is required and " + rule, "nothing");
  }
  if (it->is_null() && nullable) return std::optional<std::string>{};
  if (!it->is_string()) return bad(field, rule, shown(*it));
  auto s = it->get<std::string>();
  if (auto checked = check_text(field, s, max_bytes); !checked) return checked.failure();
  return std::optional<std::string>{std::move(s)};
}

Status check_building(std::string_view field, const std::string& s) {
  if (!is_official_building(s))
    return bad(field, "must be one of the campus's official building names", shown_text(s));
  return Done{};
}

// The first member name that appears twice in one object of a document, as
// a path from the top ("score", "extra.name", "list[2].name"); the parser
// itself would keep the last copy silently. Fed the parser's events; keeps
// per open container only its names and position, so deep nesting costs
// no more than the body itself.
struct DuplicateFinder {
  struct Level {
    bool object = false;
    std::unordered_set<std::string> names;  // an object's member names so far
    std::string key;                        // an object's current member
    std::size_t items = 0;                  // an array's elements so far
  };
  std::vector<Level> levels;
  std::optional<std::string> found;

  std::string path_to(const std::string& last) const {
    std::string out;
    for (std::size_t i = 0; i + 1 < levels.size(); ++i)
      out += levels[i].object ? (out.empty() ? "" : ".") + levels[i].key
                              : "[" + std::to_string(levels[i].items - 1) + "]";
    return out.empty() ? last : out + "." + last;
  }

  bool on(json::parse_event_t event, const json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        if (!levels.empty() && !levels.back().object) ++levels.back().items;
        levels.push_back({event == E::object_start, {}, {}, 0});
        break;
      case E::object_end:
      case E::array_end:
        if (!levels.empty()) levels.pop_back();
        break;
      case E::key: {
        if (levels.empty()) break;
        Level& l = levels.back();
        l.key = parsed.get<std::string>();
        if (!l.names.insert(l.key).second && !found) found = path_to(l.key);
        break;
      }
      case E::value:
        if (!levels.empty() && !levels.back().object) ++levels.back().items;
        break;
    }
    return true;
  }
};

Result<json> parse_object(std::string_view body) {
  DuplicateFinder dup;
  json doc = json::parse(
      body, [&dup](int, json::parse_event_t event, json& parsed) { return dup.on(event, parsed); }, false);
  if (doc.is_discarded())
    return bad("body", "must be JSON text",
               body.empty() ? std::string("an empty body")
                            : std::to_string(body.size()) + " bytes that do not parse",
               400);
  if (!doc.is_object())
    return bad("body", "must be a JSON object", "a JSON " + std::string(doc.type_name()), 400);
  // "score":1e9,"score":80 would otherwise be stored as 80, a check of the
  // first copy passed by the second.
  if (dup.found) return bad(shown_name(*dup.found), "must appear once", "it more than once");
  return doc;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The rule text of a Choice: `must be null, "a" or "b"`, or for a longer
// list `must be null or one of "a", "b", ...`.
std::string choice_rule(std::span<const std::string_view> choices) {
  std::string list;
  for (std::size_t i = 0; i < choices.size(); ++i) {
    const std::string quoted = json(std::string(choices[i])).dump();
    if (choices.size() == 2) list += (i == 0 ? ", " : " or ") + quoted;
    else list += (i == 0 ? " or one of " : ", ") + quoted;
  }
  return "must be null" + list;
}

// Reads member `r` of `obj` into `slot` under the member's rule.
Status check_member(const json& obj, const RunMember& r, double& slot);
Status check_member(const json& obj, const RunMember& r, std::optional<double>& slot);
Status check_member(const json& obj, const RunMember& r, std::string& slot);
Status check_member(const json& obj, const RunMember& r, std::optional<std::string>& slot);

// The rule text of a OneOf number: `must be null or one of 20, 40, 80
// (MHz)`.
std::string values_rule(const RunMember& r) {
  std::string list;
  for (std::size_t i = 0; i < r.values.size(); ++i) list += (i == 0 ? "" : ", ") + json(r.values[i]).dump();
  return std::string(r.nullable ? "must be null or one of " : "must be one of ") + list +
         (r.unit.empty() ? "" : " (" + std::string(r.unit) + ")");
}

Status check_member(const json& obj, const RunMember& r, std::optional<double>& slot) {
  const std::string field(r.name);
  if (r.rule == MemberRule::OneOf) {
    const auto it = obj.find(field);
    if ((it == obj.end() || it->is_null()) && r.nullable) return Done{};
    const bool known = it != obj.end() && it->is_number() &&
                       std::find(r.values.begin(), r.values.end(), it->get<double>()) != r.values.end();
    if (!known) return bad(field, values_rule(r), it == obj.end() ? std::string("nothing") : shown(*it));
    slot = it->get<double>();
    return Done{};
  }
  auto v = get_number(obj, field.c_str(), r.lo, r.hi, r.unit, r.nullable);
  if (!v) return v.failure();
  if (*v && r.rule == MemberRule::Whole && std::trunc(**v) != **v) {
    return bad(field,
               "must be a whole number from " + json(r.lo).dump() + " to " + json(r.hi).dump() +
                   (r.unit.empty() ? "" : " (" + std::string(r.unit) + ")") + (r.nullable ? " or null" : ""),
               shown(obj.at(field)));
  }
  slot = *v;
  return Done{};
}

Status check_member(const json& obj, const RunMember& r, double& slot) {
  std::optional<double> v;
  if (auto st = check_member(obj, r, v); !st) return st;
  slot = v.value_or(0);
  return Done{};
}

Status check_member(const json& obj, const RunMember& r, std::optional<std::string>& slot) {
  const std::string field(r.name);
  if (r.rule == MemberRule::Bssid || r.rule == MemberRule::Choice) {
    const auto it = obj.find(field);
    if (it == obj.end() || it->is_null()) return Done{};
    if (r.rule == MemberRule::Bssid) {
      if (!it->is_string()) return bad(field, "must be a string (aa:bb:cc:dd:ee:ff) or null", shown(*it));
      auto b = parse_bssid(it->get_ref<const std::string&>(), field);
      if (!b) return b.failure();
      slot = *b;
      return Done{};
    }
    const bool known = it->is_string() && std::find(r.choices.begin(), r.choices.end(),
                                                    it->get_ref<const std::string&>()) != r.choices.end();
    if (!known) return bad(field, choice_rule(r.choices), shown(*it));
    slot = it->get<std::string>();
    return Done{};
  }
  auto t = get_text(obj, field.c_str(), r.max_bytes, r.nullable);
  if (!t) return t.failure();
  slot = *t;
  if (slot && r.rule == MemberRule::Building) return check_building(field, *slot);
  return Done{};
}

Status check_member(const json& obj, const RunMember& r, std::string& slot) {
  std::optional<std::string> v;
  if (auto st = check_member(obj, r, v); !st) return st;
  slot = v.value_or(std::string());
  return Done{};
}

}  // namespace

Result<std::string> parse_bssid(std::string_view text, std::string_view field) {
  const std::string got = shown_text(text);
  if (text.size() != 17) return bad(field, "must be six hex pairs joined by ':' (aa:bb:cc:dd:ee:ff)", got);
  std::string out(17, ':');
  std::array<int, 6> octet{};
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = hex_value(text[i * 3]), lo = hex_value(text[i * 3 + 1]);
    if (hi < 0 || lo < 0 || (i < 5 && text[i * 3 + 2] != ':'))
      return bad(field, "must be six hex pairs joined by ':' (aa:bb:cc:dd:ee:ff)", got);
    octet[i] = hi * 16 + lo;
    out[i * 3] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i * 3])));
    out[i * 3 + 1] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i * 3 + 1])));
  }
  if (std::all_of(octet.begin(), octet.end(), [](int o) { return o == 0; }))
    return bad(field, "must be a station address, not the all-zero address", got);
  if (std::all_of(octet.begin(), octet.end(), [](int o) { return o == 0xFF; }))
    return bad(field, "must be a station address, not the broadcast address", got);
  if (octet[0] & 1) return bad(field, "must be a station address, not a multicast address", got);
  return out;
}

bool is_official_building(std::string_view name) {
  return std::find(CAMPUS_BUILDINGS.begin(), CAMPUS_BUILDINGS.end(), name) != CAMPUS_BUILDINGS.end();
}

Result<Measurement> parse_upload(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return parsed.failure();
  const json& obj = *parsed;
  Measurement m;
  // Each member in wire order against its rule; the first one broken is
  // the refusal. Absent or null is "not measured" where a member may be null.
  std::optional<Failure> refusal;
  for_each_member(m, [&](const RunMember& r, auto& slot) {
    if (refusal) return;
    const auto checked = check_member(obj, r, slot);
    if (!checked) refusal = checked.failure();
  });
  if (refusal) return *refusal;
  return m;
}

Result<Vote> parse_vote(std::string_view body) {
  auto parsed = parse_object(body);
  if (!parsed) return parsed.failure();
  const json& obj = *parsed;
  Vote v;
  auto it = obj.find(VOTE_BSSID);
  if (it == obj.end() || !it->is_string())
    return bad(VOTE_BSSID, "is required and must be a string (aa:bb:cc:dd:ee:ff)",
               it == obj.end() ? std::string("nothing") : shown(*it));
  auto b = parse_bssid(it->get_ref<const std::string&>(), VOTE_BSSID);
  if (!b) return b.failure();
  v.bssid = *b;

  auto name = get_text(obj, VOTE_BUILDING, MAX_NAME_BYTES, false);
  if (!name) return name.failure();
  v.building = **name;
  if (auto known = check_building(VOTE_BUILDING, v.building); !known) return known.failure();
  return v;
}

bool is_json_content_type(std::string_view value) {
  auto semi = value.find(';');
  std::string_view type = value.substr(0, semi);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view want = JSON_MEDIA_TYPE;
  if (type.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(type[i])) != want[i]) return false;
  return true;
}

std::optional<std::string> percent_decode(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int hi = hex_value(in[i + 1]), lo = hex_value(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace lumora::service
