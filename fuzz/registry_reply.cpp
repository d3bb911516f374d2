// The registry's lookup reply: a confirmed building is returned, cached, and
// the next lookup of the same BSSID answers from the cache with the same name.
#include <filesystem>

#include "bssid_resolver.h"
#include "fuzz_check.h"
#include "scratch_dir.h"

using namespace lumora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  RegistryEnv env;
  env.server_base = "https://registry.invalid";
  env.cache_file = fuzz::scratch_dir() + "/bssid_cache.json";
  std::filesystem::remove(env.cache_file);
  int asked = 0;
  const std::string body(fuzz::as_text(data, size));
  env.http = [&](const HttpRequest&) {
    ++asked;
    return Result<HttpReply>(HttpReply{200, body});
  };
  const std::optional<std::string> bssid = "aa:bb:cc:dd:ee:ff";
  const auto first = resolve_building(env, bssid);
  FUZZ_CHECK(asked == 1);
  if (!first) {
    FUZZ_CHECK(_load_cache(env.cache_file).empty());
    return 0;
  }
  const auto second = resolve_building(env, bssid);
  FUZZ_CHECK(asked == 1);
  FUZZ_CHECK(second == first);
  return 0;
}
