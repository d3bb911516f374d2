// The BSSID cache file: whatever loads, saved again, is plain ASCII and loads
// to the same map.
#include <fstream>

#include "bssid_resolver.h"
#include "fuzz_check.h"
#include "scratch_dir.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string in = fuzz::scratch_dir() + "/in.json";
  const std::string out = fuzz::scratch_dir() + "/out.json";
  {
    std::ofstream f(in, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const BssidCache cache = _load_cache(in);
  const std::string text = cache_text(cache);
  for (char c : text)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  _save_cache(cache, out);
  const BssidCache again = _load_cache(out);
  FUZZ_CHECK(again == cache);
  FUZZ_CHECK(cache_text(again) == text);
  return 0;
}
