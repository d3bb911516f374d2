#include "rules/disk_floor.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace lumora::service {

namespace {
constexpr std::uint64_t MIB = 1024 * 1024;
constexpr std::uint64_t DEFAULT_FLOOR = 2048 * MIB;
}  // namespace

std::optional<DiskSpace> read_disk_space(const std::string& path) {
  struct statvfs v {};
  if (statvfs(path.c_str(), &v) != 0) return std::nullopt;
  return DiskSpace{static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize,
                   static_cast<std::uint64_t>(v.f_blocks) * v.f_frsize};
}

std::uint64_t disk_floor_bytes(const DiskSpace& d, std::uint64_t configured) {
  if (configured) return configured;
  return std::min(DEFAULT_FLOOR, d.total_bytes / 20);
}

struct DiskGuard {
  DiskReader read;
  std::uint64_t configured = 0;
  std::mutex m;
  std::chrono::steady_clock::time_point read_at{};
  bool have_reading = false;
  std::optional<std::string> refusal;
  std::optional<std::chrono::steady_clock::time_point> warned_at;
};

DiskGuardPtr make_disk_guard(DiskReader read, std::uint64_t configured_floor) {
  auto g = std::make_shared<DiskGuard>();
  g->read = std::move(read);
  g->configured = configured_floor;
  return g;
}

std::optional<std::string> disk_refusal(DiskGuard& g, std::chrono::steady_clock::time_point now) {
  if (!g.read) return std::nullopt;
  std::lock_guard lock(g.m);
  if (!g.have_reading || now - g.read_at >= std::chrono::seconds(1)) {
    g.have_reading = true;
    g.read_at = now;
    g.refusal.reset();
    // An unreadable volume is not taken for a full one.
    if (const auto d = g.read()) {
      const std::uint64_t floor = disk_floor_bytes(*d, g.configured);
      if (d->free_bytes < floor) {
        g.refusal = "disk: the service's disk is nearly full (" + std::to_string(d->free_bytes / MIB) +
                    " MiB free, " + std::to_string(floor / MIB) +
                    " MiB kept free); uploads are paused, retry later";
        if (!g.warned_at || now - *g.warned_at >= std::chrono::minutes(1)) {
          g.warned_at = now;
          std::fprintf(stderr,
                       "lumora-server: warning: %llu MiB free on the database's disk, below "
                       "the floor of %llu MiB: uploads and votes are refused (507)\n",
                       static_cast<unsigned long long>(d->free_bytes / MIB),
                       static_cast<unsigned long long>(floor / MIB));
        }
      }
    }
  }
  return g.refusal;
}

}  // namespace lumora::service
