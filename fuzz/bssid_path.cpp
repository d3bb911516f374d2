// The BSSID path segment of GET /resolve-bssid/<bssid>: percent-decoding,
// the BSSID rule, and the client's encoding of the segment.
#include "bssid_resolver.h"
#include "fuzz_check.h"
#include "link.h"
#include "rules/validate.h"
#include "platform/text_util.h"

using namespace lumora;
using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Any bytes the client encodes decode back to the same bytes.
  const std::string encoded = percent_encode_segment(text);
  FUZZ_CHECK(encoded.find_first_of("/?#") == std::string::npos);
  const auto decoded = percent_decode(encoded);
  FUZZ_CHECK(decoded && *decoded == text);

  // A segment the service decodes, encoded again, decodes to the same bytes.
  if (const auto decoded_once = percent_decode(text)) {
    const std::string& once = *decoded_once;
    FUZZ_CHECK(once.size() <= text.size());
    const auto twice = percent_decode(percent_encode_segment(once));
    FUZZ_CHECK(twice && *twice == once);
    const auto b = parse_bssid(once, "bssid");
    if (b) {
      FUZZ_CHECK(fuzz::is_canonical_bssid(*b));
      FUZZ_CHECK(ascii_lower(once) == *b);
    }
  }
  const auto b = parse_bssid(text, "bssid");
  if (b) FUZZ_CHECK(fuzz::is_canonical_bssid(*b));
  return 0;
}
