// nmcli -t -f active,ssid,signal,bssid dev wifi: the link record.
#include "fuzz_check.h"
#include "link.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const LinkInfo info = parse_nmcli(text);
  FUZZ_CHECK(info.signal == "N/A" || (!info.signal.empty() && info.signal.back() == '%'));
  if (info.bssid) FUZZ_CHECK(!fuzz::has_upper_ascii(*info.bssid));
  // Every field comes from one line: no line break survives the split.
  FUZZ_CHECK(info.ssid.find('\n') == std::string::npos);
  FUZZ_CHECK(info.signal.find('\n') == std::string::npos);
  if (info.bssid) FUZZ_CHECK(info.bssid->find('\n') == std::string::npos);
  return 0;
}
