// On Linux and macOS the tools write UTF-8: that is the system default here.
#include "platform/text_decode.h"

namespace lumora {
std::optional<std::string> decode_system_default(std::string_view bytes) {
  return decode_text(bytes, Decoding::Utf8Strict);
}
}  // namespace lumora
