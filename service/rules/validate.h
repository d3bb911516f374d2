// Input rules for the three requests. Pure text-to-record functions: each
// returns the record or a refusal (a Failure with its HTTP status, the field
// and the rule) whose message names the field, the rule and what was
// received.
#pragma once
#include <string>
#include <string_view>
#include <optional>

#include "base/records.h"
#include "run_members.h"
#include "result.h"

namespace lumora::service {

// The ranges and lengths of the uploaded members are in run_members.h.

// "aa:bb:cc:dd:ee:ff" in either case -> lower-case form; refuses other
// shapes, the all-zero, broadcast and multicast addresses. `field` names the
// member or path segment in the message. Refused with 422.
Result<std::string> parse_bssid(std::string_view text, std::string_view field);

// True when `name` is exactly one of the campus's official building names.
bool is_official_building(std::string_view name);

// Body of POST /log-wifi (already known to be within the size limit):
// refused with 400 when it is not a JSON object, else 422. A member name
// that appears twice in one object, at any depth, is refused with 422
// naming its path ("score: must appear once; ...").
Result<Measurement> parse_upload(std::string_view body);

// Body of POST /vote-bssid, refused as an upload is.
Result<Vote> parse_vote(std::string_view body);

// Content-Type must be application/json (parameters such as charset allowed).
bool is_json_content_type(std::string_view value);

// Percent-decodes a path segment; nullopt on a malformed escape.
std::optional<std::string> percent_decode(std::string_view in);

}  // namespace lumora::service
