// Input rules for the three requests. Pure text-to-record functions: each
// returns the record or an error whose message names the field, the rule
// and what was received.
#pragma once
#include <string>
#include <string_view>
#include <variant>

#include "records.h"

namespace lumora::service {

struct ApiError {
  int status = 400;     // 4xx HTTP status
  std::string message;  // for {"status":"error","message":...}
};

// Plausible ranges of the uploaded numbers (inclusive).
inline constexpr double MAX_THROUGHPUT_MBPS = 100000;  // 10-gigabit links and Wi-Fi 7 fit well below
inline constexpr double MAX_TIME_MS = 60000;
inline constexpr double MAX_PERCENT = 100;
// Longest accepted text members, in bytes of UTF-8.
inline constexpr std::size_t MAX_SSID_BYTES = 128;
inline constexpr std::size_t MAX_DEVICE_OS_BYTES = 64;
inline constexpr std::size_t MAX_NAME_BYTES = 200;

// "aa:bb:cc:dd:ee:ff" in either case -> lower-case form; refuses other
// shapes, the all-zero, broadcast and multicast addresses. `field` names the
// member or path segment in the message.
std::variant<std::string, ApiError> parse_bssid(std::string_view text, std::string_view field);

// True when `name` is exactly one of the campus's official building names.
bool is_official_building(std::string_view name);

// Body of POST /log-wifi (already known to be within the size limit).
std::variant<Measurement, ApiError> parse_upload(std::string_view body);

// Body of POST /vote-bssid.
std::variant<Vote, ApiError> parse_vote(std::string_view body);

// Content-Type must be application/json (parameters such as charset allowed).
bool is_json_content_type(std::string_view value);

// Percent-decodes a path segment; false on a malformed escape.
bool percent_decode(std::string_view in, std::string& out);

}  // namespace lumora::service
