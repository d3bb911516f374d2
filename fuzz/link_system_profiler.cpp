// system_profiler SPAirPortDataType: the link record, the BSSID reader and
// the Wi-Fi standard.
#include <set>

#include "bssid_resolver.h"
#include "device_profile.h"
#include "fuzz_check.h"
#include "link.h"
#include "platform/text_util.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> STANDARDS = {"802.11ax", "802.11ac", "802.11n", "unknown"};
  const std::string_view text = fuzz::as_text(data, size);
  const LinkInfo info = parse_system_profiler(text);
  // The signal is computed: "0%" to "100%", or the default.
  if (info.signal != "N/A") {
    FUZZ_CHECK(info.signal.size() >= 2 && info.signal.back() == '%');
    const std::string digits = info.signal.substr(0, info.signal.size() - 1);
    FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string::npos);
    FUZZ_CHECK(std::stoi(digits) <= 100);
  }
  FUZZ_CHECK(info.ssid == "Unknown" || info.ssid == trim_text(info.ssid));
  if (info.bssid) FUZZ_CHECK(!fuzz::has_upper_ascii(*info.bssid));
  FUZZ_CHECK(STANDARDS.count(wifi_standard_from_system_profiler(text)) == 1);
  const auto bssid =
      get_bssid([&](const Command&) { return Result<std::string>(std::string(text)); }, "Darwin");
  if (bssid) FUZZ_CHECK(!bssid->empty() && !fuzz::has_upper_ascii(*bssid));
  // The registry and the report read the same address.
  FUZZ_CHECK(bssid == info.bssid);
  return 0;
}
