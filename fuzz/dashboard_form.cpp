// The dashboard's login form body, query strings and Cookie header. The
// input is read as all three.
#include "rules/dashboard_request.h"
#include "fuzz_check.h"

using namespace lumora;
using namespace lumora::service;

namespace {
std::string form_encode(std::string_view s) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
  return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  // Fields read, encoded again and read back are the same fields.
  const auto fields = form_fields(text);
  FUZZ_CHECK(fields.size() <= text.size());
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += form_encode(k) + "=" + form_encode(v);
  }
  FUZZ_CHECK(form_fields(body) == fields);

  for (std::string_view name : {"lumora_dashboard", "a"}) {
    const std::string value = cookie_value(text, name);
    FUZZ_CHECK(value.find(';') == std::string::npos);
    if (!value.empty()) FUZZ_CHECK(text.find(std::string(name) + "=" + value) != std::string_view::npos);
  }
  return 0;
}
