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

TEST(DiskFloor, SizesReadAsAPersonReadsThem) {
  const std::uint64_t KIB = 1024, MIB = 1024 * KIB, GIB = 1024 * MIB;
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1023, "1023 bytes"},
      {1024, "1.0 KiB"},
      {820 * KIB, "820 KiB"},
      {1023 * KIB, "1023 KiB"},
      {MIB, "1.0 MiB"},
      {MIB + MIB * 3 / 4, "1.7 MiB"},
      {10 * MIB - 1, "9.9 MiB"},  // rounded down, never up to the floor
      {100 * MIB, "100 MiB"},
      {2 * GIB, "2.0 GiB"},
      {2 * GIB - 1, "1.9 GiB"},
      {40 * GIB, "40 GiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

// The message names the free space in the unit it reads best in: 820 KiB
// free is not "0 MiB".
TEST(DiskFloor, RefusalNamesTheFreeSpaceAndWhatIsKeptFree) {
  const std::uint64_t KIB = 1024, MIB = 1024 * KIB;
  struct Case {
    std::uint64_t free, total, held_back;
    const char* says;
  };
  const std::vector<Case> cases = {
      {820 * KIB, 16 * MIB, 0, "(820 KiB free, 819 KiB kept free)"},  // 5 % of 16 MiB; room < one write
      {300 * KIB, 16 * MIB, 0, "(300 KiB free, 819 KiB kept free)"},
      {4 * MIB, 16 * MIB, 4 * MIB, "(4.0 MiB free, 4.7 MiB kept free)"},  // the reserve given back
  };
  for (const auto& c : cases) {
    auto g = make_disk_guard(
        [&] {
          return std::optional<DiskSpace>(DiskSpace{c.free, c.total, c.held_back});
        },
        0);
    const auto why = disk_refusal(*g, std::chrono::steady_clock::now());
    ASSERT_TRUE(why) << c.says;
    EXPECT_NE(why->find(c.says), std::string::npos) << *why;
  }
}

// Before each batch the writer asks how many of its writes fit: each is
// counted at WRITE_BYTES_BOUND against the room above the floor (and above
// what is held back), the volume read afresh every time.
TEST(DiskFloor, ABatchTakesOnlyTheWritesThatFitAboveTheFloor) {
  const std::uint64_t MIB = 1024 * 1024, FLOOR = 100 * MIB;
  struct Case {
    std::uint64_t free, held_back;
    std::size_t writes, fit;
  };
  const std::vector<Case> cases = {
      {FLOOR + 10 * WRITE_BYTES_BOUND, 0, 4, 4},
      {FLOOR + 10 * WRITE_BYTES_BOUND, 0, 25, 10},
      {FLOOR + 10 * WRITE_BYTES_BOUND + WRITE_BYTES_BOUND / 2, 0, 25, 10},
      {FLOOR + WRITE_BYTES_BOUND - 1, 0, 3, 0},
      {FLOOR - MIB, 0, 3, 0},
      {FLOOR + 8 * MIB, 8 * MIB, 3, 0},  // all of the room is the reserve's
      {FLOOR + 8 * MIB + 2 * WRITE_BYTES_BOUND, 8 * MIB, 3, 2},
  };
  for (const auto& c : cases) {
    int reads = 0;
    auto g = make_disk_guard(
        [&] {
          ++reads;
          return std::optional<DiskSpace>(DiskSpace{c.free, 100000 * MIB, c.held_back});
        },
        FLOOR);
    const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    const DiskRoom room = disk_room(*g, c.writes, t0);
    EXPECT_EQ(room.fit, c.fit) << c.free << " free, " << c.writes << " writes";
    EXPECT_EQ(room.refusal.has_value(), c.fit < c.writes);
    if (room.refusal) {
      EXPECT_EQ(room.refusal->rfind("disk: ", 0), 0u) << *room.refusal;
    }
    (void)disk_room(*g, c.writes, t0);  // every batch reads the volume
    EXPECT_EQ(reads, 2);
    // Admission answers from the batch's reading while it is fresh.
    EXPECT_EQ(disk_refusal(*g, t0).has_value(), c.fit == 0);
    EXPECT_EQ(reads, 2);
  }
  auto none = make_disk_guard(nullptr, 0);
  EXPECT_EQ(disk_room(*none, 7, std::chrono::steady_clock::now()).fit, 7u);
}

}  // namespace
}  // namespace lumora::service
