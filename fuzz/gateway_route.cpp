// The default gateway from ip, route -n get and route print: anything
// returned is a dotted IPv4 address, never the unspecified one.
#include "fuzz_check.h"
#include "gateway_route.h"

using namespace lumora;

namespace {
void check(const std::optional<std::string>& gateway) {
  if (!gateway) return;
  FUZZ_CHECK(is_dotted_ipv4(*gateway) && *gateway != "0.0.0.0");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  check(parse_ip_route_default(text));
  check(parse_route_get_default(text, std::nullopt));
  check(parse_route_get_default(text, "en0"));
  check(parse_route_print_default(text, std::nullopt));
  const auto on_interface = parse_route_print_default(text, "10.20.3.17");
  check(on_interface);
  // Naming the interface never loses the gateway the lowest metric gives.
  FUZZ_CHECK(on_interface.has_value() == parse_route_print_default(text, std::nullopt).has_value());
  return 0;
}
