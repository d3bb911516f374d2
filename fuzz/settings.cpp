// lumora-server's command line: the input is the argument vector, split at
// NUL bytes. Accepted settings hold only values the service can run with.
#include <chrono>
#include <cmath>

#include "fuzz_check.h"
#include "rules/settings.h"

using namespace lumora;
using namespace lumora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (char c : fuzz::as_text(data, size)) {
    if (c == '\0') args.emplace_back();
    else args.back() += c;
  }
  if (args.size() > 64) return 0;
  const auto r = parse_settings(args);
  if (!r) {
    FUZZ_CHECK(!r.reason().empty());
    return 0;
  }
  const auto* s = std::get_if<ServerSettings>(&*r);
  if (!s) return 0;  // --help
  FUZZ_CHECK(!s->secret_file.empty());
  FUZZ_CHECK(s->threads >= 1 && s->threads <= 64);
  FUZZ_CHECK(s->queue_size > 0 && s->batch_max > 0);
  // Plain HTTP sits behind a proxy, trusted on loopback unless named; with
  // its own TLS files the service trusts only the proxies it is given.
  if (s->collector.cert_file.empty() && s->collector.key_file.empty())
    FUZZ_CHECK(!s->collector.trusted_proxies.empty());
  FUZZ_CHECK(!s->collector.clients.campus.empty());
  // Each campus network's identity lies within the network and the address.
  const auto& g = s->collector.clients;
  FUZZ_CHECK(g.identity.empty() || g.identity.size() == g.campus.size());
  for (std::size_t i = 0; i < g.identity.size(); ++i)
    FUZZ_CHECK(g.identity[i] >= g.campus[i].prefix &&
               g.identity[i] <= (g.campus[i].network.is_v4() ? 32u : 128u));
  FUZZ_CHECK(s->collector.clients.outside_v6_prefix >= 16 && s->collector.clients.outside_v6_prefix <= 128);
  FUZZ_CHECK(std::isfinite(s->ndt7_starts_per_minute) && s->ndt7_starts_per_minute >= 0);
  // The ndt7 server checks the test length's range when it starts.
  FUZZ_CHECK(s->ndt7_seconds > 0);
  // A time limit the service adds to the clock: far from overflow.
  FUZZ_CHECK(s->collector.request_timeout.count() > 0 &&
             s->collector.request_timeout <= std::chrono::hours(24));
  FUZZ_CHECK(std::isfinite(s->collector.rate_per_second) && std::isfinite(s->collector.rate_burst));
  return 0;
}
