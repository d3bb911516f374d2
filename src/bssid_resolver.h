// Client of the access-point registry: BSSID to building, with a local cache.
#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "build_config.h"
#include "platform/http_client.h"
#include "platform/run_command.h"

namespace lumora {

inline const std::string SERVER_BASE = build::SERVER_BASE;
inline const std::string CACHE_FILE = "bssid_cache.json";

// BSSID -> building, in insertion order.
using BssidCache = std::vector<std::pair<std::string, std::string>>;

// Where the registry client sends and keeps things; the run uses the defaults.
struct RegistryEnv {
  HttpClient http;
  std::string server_base = SERVER_BASE;
  std::string cache_file = CACHE_FILE;
};

BssidCache _load_cache(const std::string& path);
void _save_cache(const BssidCache& cache, const std::string& path);
// The cache file's exact text (one line, ASCII, \u escapes).
std::string cache_text(const BssidCache& cache);

std::optional<std::string> resolve_building(const RegistryEnv& env,
                                            const std::optional<std::string>& bssid);
void submit_bssid_vote(const RegistryEnv& env, const std::optional<std::string>& bssid,
                       const std::string& building);
std::optional<std::string> get_bssid(const CommandRunner& run, const std::string& os);

}  // namespace lumora
