// The free-space floor of the database's volume: below it the service stops
// taking uploads (507) so that lookups, the dashboard and its sessions keep
// working and pruning still has room to run.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumora::service {

struct DiskSpace {
  std::uint64_t free_bytes = 0;  // available to this process
  std::uint64_t total_bytes = 0;
};

// The volume holding `path` (a file or folder); nothing when unreadable.
std::optional<DiskSpace> read_disk_space(const std::string& path);

// The floor: `configured` when non-zero, otherwise the smaller of 2 GiB and
// 5 % of the volume.
std::uint64_t disk_floor_bytes(const DiskSpace& d, std::uint64_t configured);

using DiskReader = std::function<std::optional<DiskSpace>()>;
struct DiskGuard;
using DiskGuardPtr = std::shared_ptr<DiskGuard>;

// Watches the volume through `read` (null: no floor, every write allowed).
DiskGuardPtr make_disk_guard(DiskReader read, std::uint64_t configured_floor);

// Why a write must be refused at `now`, or nothing. The volume is read at
// most once a second; a warning goes to stderr at most once a minute while
// the space stays below the floor. Thread-safe.
std::optional<std::string> disk_refusal(DiskGuard& g, std::chrono::steady_clock::time_point now);

}  // namespace lumora::service
