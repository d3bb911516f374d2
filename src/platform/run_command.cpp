// What every platform's run_command shares.
#include "platform/run_command.h"

#include <cstdio>
#include <utility>

namespace lumora {
namespace {

const char* decoding_name(Decoding d) {
  switch (d) {
    case Decoding::Utf8Strict:
    case Decoding::Utf8Lenient:
      return "UTF-8";
    case Decoding::Cp1252Strict:
    case Decoding::Cp1252Lenient:
      return "Windows-1252";
    case Decoding::SystemDefault:
      break;
  }
  // Reached by SystemDefault, whose actual character set is not known here.
  return "text in the system's encoding";
}

}  // namespace

// The POSIX and Windows runners cut stdout and stderr separately before joining them, so half a
// line of one never runs into the other. "ab\ncd" has its last break at 2 and keeps 3 bytes,
// "ab\n".
std::string whole_lines(std::string_view bytes) {
  const std::size_t last = bytes.find_last_of('\n');
  return last == std::string_view::npos ? std::string() : std::string(bytes.substr(0, last + 1));
}

Result<std::string> decoded_output(std::string_view bytes, Decoding d) {
  std::optional<std::string> text = decode_text(bytes, d);
  if (!text) return fail(std::string("output is not valid ") + decoding_name(d));
  return std::move(*text);
}

Failure time_limit_reached(double limit_s) {
  char n[32];
  // %g drops trailing zeros, so 30.0 reads "30" and 2.5 stays "2.5".
  std::snprintf(n, sizeof n, "%g", limit_s);
  return fail(std::string("time limit reached after ") + n + " s");
}

}  // namespace lumora
