// Inputs the service's fuzz targets (fuzz/) found to break a parser's
// promise, each kept beside its fix, and in fuzz/crashes/ for the replay.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options.h"

namespace lumora::service {
namespace {

// The request time limit is added to the clock for every request: a value
// past a day is refused at start instead of overflowing the deadline.
TEST(FuzzFound, RequestTimeLimitBounded) {
  const struct {
    const char* value;
    bool accepted;
  } cases[] = {
      {"10000", true},
      {"600000", true},
      {"600001", false},
      {"9223372036854775807", false},
      {"0", false},
  };
  for (const auto& c : cases) {
    const auto r = parse_settings({"--secret-file", "s", "--request-timeout-ms", c.value});
    EXPECT_EQ(std::holds_alternative<ServerSettings>(r), c.accepted) << c.value;
    if (!c.accepted) {
      EXPECT_TRUE(std::holds_alternative<SettingsError>(r)) << c.value;
    }
  }
}

}  // namespace
}  // namespace lumora::service
