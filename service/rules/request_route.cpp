// The collection endpoints' request rules, apart from the HTTP session.
#include "rules/request_route.h"

#include "rules/dashboard_request.h"
#include "contract.h"
#include "rules/validate.h"

namespace lumora::service {

namespace {
constexpr std::string_view LOOKUP_PREFIX = LOOKUP_PATH;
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
  if (path == UPLOAD_PATH) return Endpoint::Upload;
  if (path == VOTE_PATH) return Endpoint::Vote;
  if (path.substr(0, LOOKUP_PREFIX.size()) == LOOKUP_PREFIX) return Endpoint::Lookup;
  if (dashboard && is_dashboard_path(path)) return Endpoint::Dashboard;
  return Endpoint::NotFound;
}

const char* allowed_method(Endpoint e) {
  return e == Endpoint::Upload || e == Endpoint::Vote ? "POST" : "GET";
}

Result<CheckedRequest> check_request(Endpoint e, std::string_view method, std::string_view path,
                                     std::string_view content_type, std::string_view body) {
  if (e != Endpoint::Lookup && e != Endpoint::Upload && e != Endpoint::Vote)
    return refused(404, "path: no such endpoint; received " + loggable(path), "path", "no such endpoint");
  const std::string allow = allowed_method(e);
  if (method != allow) {
    const std::string rule = "must be " + allow;
    return refused(405, "method: " + rule + "; received " + loggable(method), "method", rule);
  }
  if (e == Endpoint::Lookup) {
    const std::string_view segment = path.substr(LOOKUP_PREFIX.size());
    const std::optional<std::string> decoded = percent_decode(segment);
    if (!decoded)
      return refused(400, "bssid: path segment must be valid percent-encoding; received " + loggable(segment),
                     "bssid", "path segment must be valid percent-encoding");
    auto b = parse_bssid(*decoded, "bssid");
    if (!b) {
      // A malformed address in the path is a bad request, not a bad entity.
      Failure f = b.failure();
      f.status = 400;
      return f;
    }
    return CheckedRequest{LookupOf{std::move(b).take()}};
  }
  if (!is_json_content_type(content_type))
    return refused(415, "Content-Type: must be application/json; received \"" + loggable(content_type) + "\"",
                   "Content-Type", "must be application/json");
  if (e == Endpoint::Upload) {
    auto m = parse_upload(body);
    if (!m) return m.failure();
    return CheckedRequest{Write{std::move(m).take()}};
  }
  auto v = parse_vote(body);
  if (!v) return v.failure();
  return CheckedRequest{Write{std::move(v).take()}};
}

}  // namespace lumora::service
