// The collection service's reply to an upload: exactly one verdict line.
// The first byte picks the HTTP status; the rest is the body.
#include "fuzz_check.h"
#include "upload.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr long STATUSES[] = {200, 200, 400, 413, 422, 429, 500, 503};
  const HttpReply replied{STATUSES[data[0] & 7], std::string(fuzz::as_text(data + 1, size - 1))};
  const Result<HttpReply> reply = (data[0] & 8) == 0 ? Result<HttpReply>(replied) : fail("no reply");
  const std::string verdict = upload_verdict(reply);
  FUZZ_CHECK(!verdict.empty());
  FUZZ_CHECK(verdict.rfind("[", 0) == 0);
  // One line on the user's console: no line break, no terminal control.
  for (char c : verdict) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7F);
  }
  return 0;
}
