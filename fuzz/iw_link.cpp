// iw dev IF link (and the interface list before it): the BSSID reader and
// the Wi-Fi standard.
#include <set>

#include "bssid_resolver.h"
#include "device_profile.h"
#include "fuzz_check.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> STANDARDS = {"802.11ax", "802.11ac", "802.11n", "unknown"};
  const std::string text(fuzz::as_text(data, size));
  FUZZ_CHECK(STANDARDS.count(wifi_standard_from_iw_link(text)) == 1);
  // The same text as both replies: the interface list and the link report.
  std::string asked_for;
  const auto bssid = get_bssid(
      [&](const Command& c) {
        if (!c.argv.empty()) asked_for = c.argv.size() > 2 ? c.argv[2] : "";
        return Result<std::string>(std::string(text));
      },
      "Linux");
  if (bssid) {
    FUZZ_CHECK(!bssid->empty() && !fuzz::has_upper_ascii(*bssid));
    FUZZ_CHECK(bssid->find_first_of(" \t\n") == std::string::npos);
  }
  // The interface name reaches iw as one argument, never through a shell.
  FUZZ_CHECK(asked_for.find('\n') == std::string::npos);
  return 0;
}
