#include "rules/disk_floor.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

namespace lumora::service {

namespace {
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t DEFAULT_FLOOR = 2048 * MIB;

struct Unit {
  std::uint64_t bytes;
  const char* name;
};
// Largest first: a size is written in the first unit it holds at least once.
constexpr Unit UNITS[] = {{1024 * MIB, "GiB"}, {MIB, "MiB"}, {1024, "KiB"}};
}  // namespace

std::optional<DiskSpace> read_disk_space(const std::string& path) {
  struct statvfs v {};
  if (statvfs(path.c_str(), &v) != 0) return std::nullopt;
  return DiskSpace{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize,
                   static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize};
}

std::uint64_t disk_floor_bytes(const DiskSpace& d, std::uint64_t configured) {
  if (configured) return configured;
  // A 20 GiB volume gets a floor of 1 GiB; from 40 GiB upwards the 2 GiB cap applies.
  return std::min(DEFAULT_FLOOR, d.total_bytes / 20);
}

std::string size_text(std::uint64_t bytes) {
  for (const Unit& u : UNITS) {
    if (bytes < u.bytes) continue;
    // Tenths, rounded down: free space just short of the floor is never
    // shown as the floor itself.
    const std::uint64_t tenths = bytes * 10 / u.bytes;
    if (tenths >= 100) return std::to_string(tenths / 10) + " " + u.name;
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " " + u.name;
  }
  return std::to_string(bytes) + " bytes";
}

struct DiskGuard {
  DiskReader read;
  std::uint64_t configured = 0;
  std::mutex m;
  std::chrono::steady_clock::time_point read_at{};
  bool have_reading = false;
  // The last reading: free bytes and those kept free (the floor and what is
  // held back); nothing when the volume could not be read (not taken for a
  // full one).
  std::optional<std::pair<std::uint64_t, std::uint64_t>> free_kept;
  std::optional<std::string> refusal;  // of the last reading, for one write
  std::optional<std::chrono::steady_clock::time_point> warned_at;
};

DiskGuardPtr make_disk_guard(DiskReader read, std::uint64_t configured_floor) {
  auto g = std::make_shared<DiskGuard>();
  g->read = std::move(read);
  g->configured = configured_floor;
  return g;
}

namespace {

std::string floor_message(std::uint64_t free, std::uint64_t kept) {
  return "disk: the service's disk is nearly full (" + size_text(free) + " free, " + size_text(kept) +
         " kept free); uploads are paused, retry later";
}

// Room for writes when `free` bytes are free and `kept` are to stay so.
std::uint64_t room_of(std::uint64_t free, std::uint64_t kept) { return free > kept ? free - kept : 0; }

// Reads the volume into `g` (its lock held).
void read_now(DiskGuard& g, std::chrono::steady_clock::time_point now) {
  g.have_reading = true;
  g.read_at = now;
  g.free_kept.reset();
  g.refusal.reset();
  const auto d = g.read();
  if (!d) return;
  const std::uint64_t kept = disk_floor_bytes(*d, g.configured) + d->held_back;
  g.free_kept.emplace(d->free_bytes, kept);
  if (room_of(d->free_bytes, kept) >= WRITE_BYTES_BOUND) return;
  g.refusal = floor_message(d->free_bytes, kept);
  if (!g.warned_at || now - *g.warned_at >= std::chrono::minutes(1)) {
    g.warned_at = now;
    std::fprintf(stderr,
                 "lumora-server: warning: %s free on the database's disk, below the %s kept free: "
                 "uploads and votes are refused (507)\n",
                 size_text(d->free_bytes).c_str(), size_text(kept).c_str());
  }
}

}  // namespace

std::optional<std::string> disk_refusal(DiskGuard& g, std::chrono::steady_clock::time_point now) {
  if (!g.read) return std::nullopt;
  std::lock_guard lock(g.m);
  if (!g.have_reading || now - g.read_at >= std::chrono::seconds(1)) read_now(g, now);
  return g.refusal;
}

DiskRoom disk_room(DiskGuard& g, std::size_t writes, std::chrono::steady_clock::time_point now) {
  if (!g.read) return {writes, std::nullopt};
  std::lock_guard lock(g.m);
  read_now(g, now);
  if (!g.free_kept) return {writes, std::nullopt};
  const auto [free, kept] = *g.free_kept;
  DiskRoom out;
  out.fit =
      static_cast<std::size_t>(std::min<std::uint64_t>(writes, room_of(free, kept) / WRITE_BYTES_BOUND));
  // The rest are told the space the ones before them are counted to leave.
  if (out.fit < writes) out.refusal = floor_message(free - out.fit * WRITE_BYTES_BOUND, kept);
  return out;
}

}  // namespace lumora::service
