// Text conversions through MultiByteToWideChar and WideCharToMultiByte.
#include <windows.h>

#include <climits>

#include "platform/text_decode.h"
#include "platform/wide_text_win32.h"

namespace lumora {

// The first call, without a buffer, returns the number of UTF-16 units and the second fills them
// in. Because the length is passed explicitly, no terminator is counted. Empty input returns
// early, since the API treats a zero length as an error. Empty, oversized and failed input all
// give an empty string.
std::wstring to_wide(std::string_view utf8) {
  if (utf8.empty() || utf8.size() > INT_MAX) return {};
  const int len = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
  return out;
}

// Sizes and fills in two calls like to_wide, with the same empty result for empty, oversized or
// failed input.
std::string to_utf8(std::wstring_view wide) {
  if (wide.empty() || wide.size() > INT_MAX) return {};
  const int len = static_cast<int>(wide.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), len, out.data(), n, nullptr, nullptr);
  return out;
}

std::optional<std::string> decode_code_page(std::string_view bytes, unsigned cp) {
  // UTF-8 and Windows-1252 go through the program's own decoders: the
  // system's 1252 table maps the five undefined bytes instead of refusing them.
  if (cp == CP_UTF8) return decode_text(bytes, Decoding::Utf8Strict);
  if (cp == 1252) return decode_text(bytes, Decoding::Cp1252Strict);
  // Empty input is a success with empty text; passed on, its zero length would make the API fail
  // and look like undecodable bytes.
  if (bytes.empty()) return std::string();
  if (bytes.size() > INT_MAX) return std::nullopt;
  const int len = static_cast<int>(bytes.size());
  // MB_ERR_INVALID_CHARS turns an invalid byte into a failure rather than a substitute character.
  // An unknown code page also ends up here with n 0.
  const int n = ::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), len, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  if (::MultiByteToWideChar(cp, MB_ERR_INVALID_CHARS, bytes.data(), len, wide.data(), n) != n) {
    return std::nullopt;
  }
  return to_utf8(wide);
}

unsigned console_code_page() {
  const UINT cp = ::GetConsoleOutputCP();
  return cp != 0 ? cp : ::GetOEMCP();
}

}  // namespace lumora
