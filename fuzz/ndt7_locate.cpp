// The Locate reply and the URLs it carries. The first byte picks the HTTP
// status and whether only loopback servers are allowed; the rest is the body.
#include "fuzz_check.h"
#include "ndt7/ndt7_protocol.h"

using namespace lumora;

namespace {
void check_url(std::string_view text) {
  const auto url = ndt7::parse_url(text);
  if (!url) return;
  FUZZ_CHECK(url->scheme == "wss" || url->scheme == "ws" || url->scheme == "https" || url->scheme == "http");
  FUZZ_CHECK(!url->host.empty());
  FUZZ_CHECK(!url->target.empty() && url->target[0] == '/');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr long STATUSES[] = {200, 200, 200, 204, 404, 429, 500, 0};
  const long status = STATUSES[data[0] & 7];
  const bool loopback_only = (data[0] & 8) != 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  check_url(body);
  const auto r = ndt7::parse_locate_reply(status, body, loopback_only);
  FUZZ_CHECK(r ? !r.value().empty() : !r.reason().empty());
  if (!r) return 0;
  for (const auto& t : *r) {
    // Both URLs are there; the client checks each before use.
    for (const std::string* u : {&t.download_url, &t.upload_url}) {
      FUZZ_CHECK(!u->empty());
      check_url(*u);
      if (const auto url = ndt7::parse_url(*u)) (void)ndt7::check_url_allowed(*url, loopback_only);
    }
  }
  return 0;
}
