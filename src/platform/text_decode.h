// Byte-to-text decodings used for the output of operating-system tools.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

enum class Decoding {
  Utf8Strict,     // invalid sequences are a failure
  Utf8Lenient,    // invalid sequences are dropped
  Cp1252Strict,   // the five undefined bytes 0x81 0x8D 0x8F 0x90 0x9D are a failure
  Cp1252Lenient,  // undefined bytes are dropped
  SystemDefault,  // the system's default text encoding (console code page on Windows)
};

// Decodes bytes to UTF-8 text; absent when a strict decoding fails.
std::optional<std::string> decode_text(std::string_view bytes, Decoding d);

// Bytes in one of the Windows code pages the program reads with its own
// tables: 65001 (UTF-8) and 1252 strictly, 850 (every byte defined).
// Absent when a byte does not decode or `cp` is not one of these.
std::optional<std::string> decode_known_code_page(std::string_view bytes, unsigned cp);

// Decodes with the system's default text encoding: strict UTF-8 on Linux and
// macOS, the console's code page on Windows. Absent when it does not decode.
std::optional<std::string> decode_system_default(std::string_view bytes);

}  // namespace lumora
