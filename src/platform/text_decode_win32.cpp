// The system's default text encoding on Windows: the console's code page,
// which console tools such as ping write in.
#include "platform/text_decode.h"
#include "platform/wide_text_win32.h"

namespace lumora {
std::optional<std::string> decode_system_default(std::string_view bytes) {
  return decode_code_page(bytes, console_code_page());
}
}  // namespace lumora
