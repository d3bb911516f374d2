// Refusing uploads below the disk floor.
#include <gtest/gtest.h>

#include "rules/disk_floor.h"

namespace lumora::service {
namespace {

TEST(DiskFloor, RefusesBelowTheFloorReadsOnceASecond) {
  struct Case {
    std::uint64_t free_mb, total_mb, configured_mb;
    bool refused;
  };
  const std::uint64_t MB = 1024 * 1024;
  const std::vector<Case> cases = {
      {3000, 100000, 0, false},                            // floor 2 GiB
      {2000, 100000, 0, true},  {600, 10000, 0, false},    // floor 5 % = 500 MiB
      {400, 10000, 0, true},    {400, 10000, 300, false},  // configured
      {200, 10000, 300, true},
  };
  for (const auto& c : cases) {
    int reads = 0;
    auto g = make_disk_guard(
        [&] {
          ++reads;
          return std::optional<DiskSpace>(DiskSpace{c.free_mb * MB, c.total_mb * MB});
        },
        c.configured_mb * MB);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const auto why = disk_refusal(*g, t0);
    EXPECT_EQ(why.has_value(), c.refused) << c.free_mb << " of " << c.total_mb;
    if (why) {
      EXPECT_EQ(why->rfind("disk: ", 0), 0u) << *why;
    }
    (void)disk_refusal(*g, t0 + std::chrono::milliseconds(500));
    EXPECT_EQ(reads, 1);
    (void)disk_refusal(*g, t0 + std::chrono::seconds(1));
    EXPECT_EQ(reads, 2);
  }
  // An unreadable volume, or no reader, refuses nothing.
  auto unreadable = make_disk_guard([] { return std::optional<DiskSpace>(); }, 0);
  EXPECT_FALSE(disk_refusal(*unreadable, std::chrono::steady_clock::now()));
  auto none = make_disk_guard(nullptr, 0);
  EXPECT_FALSE(disk_refusal(*none, std::chrono::steady_clock::now()));
}

}  // namespace
}  // namespace lumora::service
