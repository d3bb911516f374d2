// Client of the access-point registry: BSSID to building, with a local cache.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.h"
#include "contract.h"
#include "platform/http_client.h"
#include "platform/run_command.h"

namespace lumora {

inline const std::string SERVER_BASE = build::SERVER_BASE;
inline const std::string CACHE_FILE = "bssid_cache.json";

inline constexpr double REGISTRY_TIME_LIMIT_S = 5;
// Sent with the lookup and the vote so a tunnelling proxy in front of the
// service answers with the service's JSON, not its own warning page.
inline constexpr char SKIP_WARNING_HEADER[] = "ngrok-skip-browser-warning";

// BSSID -> building, in insertion order.
using BssidCache = std::vector<std::pair<std::string, std::string>>;

// Where the registry client sends and keeps things; the run uses the defaults.
struct RegistryEnv {
  HttpClient http;
  std::string server_base = SERVER_BASE;
  std::string cache_file = CACHE_FILE;  // relative: the working directory
};

// The cache file's members whose values are text, in file order; empty when
// the file is missing, unreadable, not JSON or not a JSON object.
BssidCache _load_cache(const std::string& path);
// Replaces the cache file with cache_text(cache) through a temporary file in
// the same directory, so it is never left half-written. Failures are ignored
// and leave the old file as it was.
void _save_cache(const BssidCache& cache, const std::string& path);
// The cache file's exact text: one line, ", " between members and ": " after
// names, insertion order, every non-ASCII character as a \u escape
// (surrogate pairs beyond the BMP), no final line break.
std::string cache_text(const BssidCache& cache);

// Percent-encodes what may not stand in one URL path segment: everything but
// letters, digits, "-._~!$&'()*+,;=:@" (so a BSSID's colons stay), and the
// dots of a segment that is only dots.
std::string percent_encode_segment(std::string_view text);

// The building for a BSSID: from the cache file, else from the service (GET
// LOOKUP_PATH + BSSID, 5 s), caching a confirmed answer. Absent for an absent
// or empty BSSID (nothing read or sent) and on any failure. Prints nothing.
std::optional<std::string> resolve_building(const RegistryEnv& env, const std::optional<std::string>& bssid);
// POSTs {"bssid", "building"} to VOTE_PATH (5 s); the reply is not read.
// Nothing is sent for an absent or empty BSSID. Prints nothing.
void submit_bssid_vote(const RegistryEnv& env, const std::optional<std::string>& bssid,
                       const std::string& building);
// The connected access point's BSSID, lower-case, from the OS family's Wi-Fi
// tool ("Windows", "Darwin", "Linux"); absent otherwise or on any failure.
// netsh and system_profiler are read by the link parsers of link.h (so a
// hidden or "<redacted>" address is absent here too); Linux asks iw.
std::optional<std::string> get_bssid(const CommandRunner& run, const std::string& os);

}  // namespace lumora
