// netsh wlan show interfaces: the link record, the BSSID reader and the
// Wi-Fi standard, from the decoded text as the program reads it.
#include <set>

#include "bssid_resolver.h"
#include "device_profile.h"
#include "fuzz_check.h"
#include "link.h"
#include "platform/text_decode.h"
#include "platform/text_util.h"

using namespace lumora;

namespace {
const std::set<std::string> STANDARDS = {"802.11ax", "802.11ac", "802.11n", "unknown"};

void check(std::string_view text) {
  const LinkInfo info = parse_netsh_interfaces(text);
  FUZZ_CHECK(info.ssid == "Unknown" || info.ssid == trim_text(info.ssid));
  // The signal is the text between the line's first and second ":".
  FUZZ_CHECK(info.signal == "N/A" ||
             (info.signal == trim_text(info.signal) && info.signal.find(':') == std::string::npos));
  if (info.bssid) FUZZ_CHECK(!fuzz::has_upper_ascii(*info.bssid) && *info.bssid == trim_text(*info.bssid));
  FUZZ_CHECK(STANDARDS.count(wifi_standard_from_netsh(text)) == 1);
  const auto bssid =
      get_bssid([&](const Command&) { return Result<std::string>(std::string(text)); }, "Windows");
  if (bssid) FUZZ_CHECK(!bssid->empty() && !fuzz::has_upper_ascii(*bssid));
  // The registry and the report read the same address.
  FUZZ_CHECK(bssid == info.bssid);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  if (auto strict = decode_text(bytes, Decoding::Cp1252Strict)) check(*strict);
  if (auto lenient = decode_text(bytes, Decoding::Cp1252Lenient)) check(*lenient);
  return 0;
}
