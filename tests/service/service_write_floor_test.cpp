// The writer keeps to the disk floor batch by batch: a backlog admitted
// while there was room is not all written once the room is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "rules/disk_floor.h"
#include "service_testkit.h"
#include "store/store.h"
#include "store/write_queue.h"

namespace lumora {
namespace {

using namespace lumora::testkit;

TEST(WriteFloor, ABatchWritesOnlyWhatFitsAboveTheFloor) {
  TempDir d;
  const std::string url = "sqlite:" + d.file("floor.db");
  auto opened = service::open_store(url);
  ASSERT_TRUE(opened) << opened.reason();
  service::StorePtr store = std::move(opened).take();
  // A volume that loses WRITE_BYTES_BOUND with each stored write: room for
  // five above the floor, whatever the batches the writer makes. The writes
  // stored are the rows committed (a write's acknowledgement may come after
  // the writer looks at the volume again).
  constexpr std::uint64_t FLOOR = 100 * 1024 * 1024;
  std::atomic<std::uint64_t> room{5 * service::WRITE_BYTES_BOUND};
  std::atomic<int> stored{0};
  auto guard = service::make_disk_guard(
      [&] {
        const std::uint64_t used =
            static_cast<std::uint64_t>(count_rows(url, "measurements")) * service::WRITE_BYTES_BOUND;
        return std::optional<service::DiskSpace>(
            service::DiskSpace{FLOOR + (room.load() > used ? room.load() - used : 0), 100 * FLOOR, 0});
      },
      FLOOR);
  std::atomic<int> upkeeps{0};
  auto queue = service::start_write_queue(*store, 100, 7, {}, service::WriteFloor{guard, [&] { ++upkeeps; }});

  auto send_all = [&](int n) {
    std::vector<std::future<lumora::Failure>> outcomes;
    for (int i = 0; i < n; ++i) {
      service::Measurement m;
      m.location = "Library";
      m.ssid = "floor " + std::to_string(i);
      m.received_at_ms = 1'700'000'000'000 + i;
      auto p = std::make_shared<std::promise<lumora::Failure>>();
      outcomes.push_back(p->get_future());
      EXPECT_TRUE(service::enqueue_write(*queue, m, [&, p](const lumora::Result<service::WriteStored>& r) {
        if (r) ++stored;
        p->set_value(r ? lumora::Failure{} : r.failure());
      }));
    }
    std::vector<lumora::Failure> out;
    for (auto& f : outcomes) out.push_back(f.get());
    return out;
  };
  const auto first = send_all(20);
  int refused = 0;
  for (const auto& f : first) {
    if (f.status == 0 && f.reason.empty()) continue;
    ++refused;
    EXPECT_EQ(f.status, 507);
    EXPECT_EQ(f.reason.rfind("disk: the service's disk is nearly full (", 0), 0u) << f.reason;
  }
  EXPECT_EQ(stored.load(), 5);
  EXPECT_EQ(refused, 15);
  EXPECT_EQ(count_rows(url, "measurements"), 5);
  EXPECT_EQ(service::write_queue_stats(*queue).below_floor, 15u);
  EXPECT_GE(upkeeps.load(), 1);

  // Room again: the next writes are stored.
  room = 100 * service::WRITE_BYTES_BOUND;
  for (const auto& f : send_all(3)) EXPECT_EQ(f.status, 0) << f.reason;
  EXPECT_EQ(count_rows(url, "measurements"), 8);
}

}  // namespace
}  // namespace lumora
