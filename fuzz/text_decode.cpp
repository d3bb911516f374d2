// Decoding of the tools' output bytes: every decoding gives well-formed
// UTF-8; a strict decoding that succeeds agrees with the lenient one.
#include "fuzz_check.h"
#include "platform/text_decode.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::as_text(data, size);
  const auto u8s = decode_text(bytes, Decoding::Utf8Strict);
  const auto u8l = decode_text(bytes, Decoding::Utf8Lenient);
  const auto cps = decode_text(bytes, Decoding::Cp1252Strict);
  const auto cpl = decode_text(bytes, Decoding::Cp1252Lenient);
  FUZZ_CHECK(u8l && cpl);
  FUZZ_CHECK(fuzz::is_utf8(*u8l) && fuzz::is_utf8(*cpl));
  FUZZ_CHECK(u8l->size() <= bytes.size() && cpl->size() <= 3 * bytes.size());
  if (u8s) FUZZ_CHECK(*u8s == bytes && *u8l == *u8s);
  else FUZZ_CHECK(!fuzz::is_utf8(bytes));
  if (cps) FUZZ_CHECK(*cps == *cpl);
  // Well-formed text passes the lenient decoding unchanged.
  FUZZ_CHECK(*decode_text(*u8l, Decoding::Utf8Lenient) == *u8l);
  return 0;
}
