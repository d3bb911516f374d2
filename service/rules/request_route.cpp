// The collection endpoints' request rules, apart from the HTTP session.
#include "request_route.h"

#include "dashboard.h"
#include "validate.h"

namespace lumora::service {

namespace {
constexpr std::string_view LOOKUP_PREFIX = "/resolve-bssid/";
}  // namespace

std::string loggable(std::string_view s) {
  std::string out;
  for (char ch : s.substr(0, 100)) {
    const auto u = static_cast<unsigned char>(ch);
    out.push_back(u > 0x20 && u < 0x7F ? ch : '?');
  }
  if (s.size() > 100) out += "...";
  return out.empty() ? "-" : out;
}

std::string log_text(std::string_view s) {
  std::string out;
  for (char ch : s.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(ch);
    out.push_back(u >= 0x20 && u < 0x7F ? ch : '?');
  }
  if (s.size() > 200) out += "...";
  return out.empty() ? "-" : out;
}

Endpoint endpoint_of(std::string_view path, bool dashboard) {
  if (path == "/healthz") return Endpoint::Health;
  if (path == "/log-wifi") return Endpoint::Upload;
  if (path == "/vote-bssid") return Endpoint::Vote;
  if (path.substr(0, LOOKUP_PREFIX.size()) == LOOKUP_PREFIX) return Endpoint::Lookup;
  if (dashboard && is_dashboard_path(path)) return Endpoint::Dashboard;
  return Endpoint::NotFound;
}

std::variant<Refusal, LookupOf, Write> check_request(Endpoint e, std::string_view method,
                                                     std::string_view path, std::string_view content_type,
                                                     std::string_view body) {
  if (e == Endpoint::Lookup) {
    if (method != "GET") return Refusal{405, {}, "GET"};
    const std::string_view segment = path.substr(LOOKUP_PREFIX.size());
    std::string decoded;
    if (!percent_decode(segment, decoded))
      return Refusal{400,
                     "bssid: path segment must be valid percent-encoding; received " + loggable(segment)};
    auto b = parse_bssid(decoded, "bssid");
    if (auto* err = std::get_if<ApiError>(&b)) return Refusal{400, err->message};
    return LookupOf{std::move(std::get<std::string>(b))};
  }
  if (e != Endpoint::Upload && e != Endpoint::Vote)
    return Refusal{404, "path: no such endpoint; received " + loggable(path)};
  if (method != "POST") return Refusal{405, {}, "POST"};
  if (!is_json_content_type(content_type))
    return Refusal{415,
                   "Content-Type: must be application/json; received \"" + loggable(content_type) + "\""};
  if (e == Endpoint::Upload) {
    auto m = parse_upload(body);
    if (auto* err = std::get_if<ApiError>(&m)) return Refusal{err->status, err->message};
    return Write{std::move(std::get<Measurement>(m))};
  }
  auto v = parse_vote(body);
  if (auto* err = std::get_if<ApiError>(&v)) return Refusal{err->status, err->message};
  return Write{std::move(std::get<Vote>(v))};
}

}  // namespace lumora::service
