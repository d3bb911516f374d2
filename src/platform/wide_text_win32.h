// UTF-8 <-> UTF-16 and code-page conversions for the Windows adapters.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

// UTF-16 from UTF-8; invalid input sequences become U+FFFD.
std::wstring to_wide(std::string_view utf8);

// UTF-8 from UTF-16; unpaired surrogates become U+FFFD.
std::string to_utf8(std::wstring_view wide);

// Bytes in Windows code page `cp` (65001 is UTF-8, 1252 Western) to UTF-8;
// absent when a byte sequence is not defined in that code page or the code
// page is not installed.
std::optional<std::string> decode_code_page(std::string_view bytes, unsigned cp);

// The code page console tools write in: the console's output code page, or
// the OEM code page for a process without a console.
unsigned console_code_page();

}  // namespace lumora
