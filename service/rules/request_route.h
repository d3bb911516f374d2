// What the collection endpoints make of one parsed request, decided from the
// request alone (no socket, no store, no clock): which endpoint it names and,
// for a lookup, an upload or a vote, the refusal or the checked record.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "base/records.h"
#include "result.h"

namespace lumora::service {

// Limits of one request as the HTTP parser enforces them: the header's, the
// same on every listener of the service, and the collector's body.
inline constexpr std::size_t MAX_HEADER_BYTES = 8 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024;

enum class Endpoint { Health, Upload, Vote, Lookup, Dashboard, NotFound };

// The endpoint of a path (the target without its query); Dashboard only
// when the service serves one.
Endpoint endpoint_of(std::string_view path, bool dashboard);

// The one method an endpoint accepts ("GET" or "POST"), for a 405's Allow.
const char* allowed_method(Endpoint e);

// The BSSID a lookup asks for, lower-case.
struct LookupOf {
  std::string bssid;
};

// What a request that passed its checks asks for.
using CheckedRequest = std::variant<LookupOf, Write>;

// Checks the method, Content-Type and body of a request to Upload, Vote or
// Lookup: the lookup, or the record to store (without its received time and
// voter key), or a refusal carrying its HTTP status (405: the method is not
// allowed_method(e)) and the message to send.
Result<CheckedRequest> check_request(Endpoint e, std::string_view method, std::string_view path,
                                     std::string_view content_type, std::string_view body);

// Outside text as logged and quoted in messages: printable ASCII only, at
// most 100 bytes then "...", "-" when empty.
std::string loggable(std::string_view s);

// Longer outside text in a log line (an exception's message, a request's
// method and path): printable ASCII with its spaces, at most 200 bytes then
// "...", "-" when empty.
std::string log_text(std::string_view s);

}  // namespace lumora::service
