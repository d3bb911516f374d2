// The free-space floor of the database's volume: below it the service stops
// taking uploads (507) so that lookups, the dashboard and its sessions keep
// working and pruning still has room to run.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace lumora::service {

struct DiskSpace {
  std::uint64_t free_bytes = 0;  // available to this process
  std::uint64_t total_bytes = 0;
  // Room kept free on top of the floor: the service's reserve file once it
  // was given back to a full disk and until it is made again, so that uploads
  // cannot take the room it freed.
  std::uint64_t held_back = 0;
};

// The volume holding `path` (a file or folder); nothing when unreadable.
std::optional<DiskSpace> read_disk_space(const std::string& path);

// The floor: `configured` when non-zero, otherwise the smaller of 2 GiB and
// 5 % of the volume.
std::uint64_t disk_floor_bytes(const DiskSpace& d, std::uint64_t configured);

// A size as a person reads it: bytes, KiB, MiB or GiB, the largest unit
// that leaves at least 1, with one decimal below 10 ("820 KiB", "1.7 MiB",
// "500 MiB", "2.0 GiB").
std::string size_text(std::uint64_t bytes);

// What one upload or vote is counted at against the room above the floor
// until the volume is read again: more than a single write adds to the
// write-ahead log (a run's row, its upload note, its kept statistics, their
// indexes' pages).
inline constexpr std::uint64_t WRITE_BYTES_BOUND = 32 * 1024;

using DiskReader = std::function<std::optional<DiskSpace>()>;
struct DiskGuard;
using DiskGuardPtr = std::shared_ptr<DiskGuard>;

// Watches the volume through `read` (null: no floor, every write allowed).
DiskGuardPtr make_disk_guard(DiskReader read, std::uint64_t configured_floor);

// Why a write must be refused at `now`, or nothing: when the room above the
// floor (and above what is held back) is less than one WRITE_BYTES_BOUND.
// The volume is read when the last reading is a second old or older (the
// writer reads it for every batch, disk_room); a warning goes to stderr at
// most once a minute while the space stays below the floor. Thread-safe.
std::optional<std::string> disk_refusal(DiskGuard& g, std::chrono::steady_clock::time_point now);

// How many of `writes` about to be committed fit above the floor, the
// volume read afresh and each write counted at WRITE_BYTES_BOUND; the
// refusal for the rest (set whenever fit < writes). The reading is the one
// disk_refusal answers from until it is a second old. Thread-safe.
struct DiskRoom {
  std::size_t fit = 0;
  std::optional<std::string> refusal;
};
DiskRoom disk_room(DiskGuard& g, std::size_t writes, std::chrono::steady_clock::time_point now);

}  // namespace lumora::service
