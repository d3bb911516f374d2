// Placeholder: the registry client is neutral until built.
#include "bssid_resolver.h"

namespace lumora {
BssidCache _load_cache(const std::string&) { return {}; }
void _save_cache(const BssidCache&, const std::string&) {}
std::string cache_text(const BssidCache&) { return "{}"; }
std::optional<std::string> resolve_building(const RegistryEnv&, const std::optional<std::string>&) {
  return std::nullopt;
}
void submit_bssid_vote(const RegistryEnv&, const std::optional<std::string>&, const std::string&) {}
std::optional<std::string> get_bssid(const CommandRunner&, const std::string&) { return std::nullopt; }
}  // namespace lumora
