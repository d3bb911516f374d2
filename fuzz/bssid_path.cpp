// The BSSID path segment of GET /resolve-bssid/<bssid>: percent-decoding,
// the BSSID rule, and the client's encoding of the segment.
#include "bssid_resolver.h"
#include "fuzz_check.h"
#include "link.h"
#include "validate.h"
#include "text_util.h"

using namespace lumora;
using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Any bytes the client encodes decode back to the same bytes.
  const std::string encoded = percent_encode_segment(text);
  FUZZ_CHECK(encoded.find_first_of("/?#") == std::string::npos);
  std::string decoded;
  FUZZ_CHECK(percent_decode(encoded, decoded));
  FUZZ_CHECK(decoded == text);

  // A segment the service decodes, encoded again, decodes to the same bytes.
  std::string once;
  if (percent_decode(text, once)) {
    FUZZ_CHECK(once.size() <= text.size());
    std::string twice;
    FUZZ_CHECK(percent_decode(percent_encode_segment(once), twice));
    FUZZ_CHECK(twice == once);
    const auto b = parse_bssid(once, "bssid");
    if (const auto* s = std::get_if<std::string>(&b)) {
      FUZZ_CHECK(fuzz::is_canonical_bssid(*s));
      FUZZ_CHECK(ascii_lower(once) == *s);
    }
  }
  const auto b = parse_bssid(text, "bssid");
  if (const auto* s = std::get_if<std::string>(&b)) FUZZ_CHECK(fuzz::is_canonical_bssid(*s));
  return 0;
}
