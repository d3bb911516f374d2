#include "store/disk_reserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/log_escape.h"
#include "rules/disk_floor.h"

namespace lumora::service {

struct DiskReserve {
  std::string path;
  std::uint64_t bytes = 0;
  std::mutex m;  // one make or give-back at a time
  std::atomic<std::uint64_t> missing{0};
};

namespace {

void warn(const std::string& s) {
  const std::string line = "lumora-server: " + s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Whether `path` holds `bytes` of allocated blocks already.
bool stands(const std::string& path, std::uint64_t bytes) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) == bytes &&
         static_cast<std::uint64_t>(st.st_blocks) * 512 >= bytes;
}

// Writes the file with zeros (real blocks, never a hole) and flushes it;
// on failure nothing is left behind and the reason is returned.
std::string write_reserve(const std::string& path, std::uint64_t bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::strerror(errno);
  const std::vector<char> zeros(64 * 1024, 0);
  std::string why;
  for (std::uint64_t done = 0; done < bytes && why.empty();) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), bytes - done));
    const ssize_t w = ::write(fd, zeros.data(), n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) why = w < 0 ? std::strerror(errno) : "short write";
    else done += static_cast<std::uint64_t>(w);
  }
  if (why.empty() && ::fsync(fd) != 0) why = std::strerror(errno);
  ::close(fd);
  if (!why.empty()) ::unlink(path.c_str());
  return why;
}

}  // namespace

DiskReservePtr open_disk_reserve(std::string path, std::uint64_t bytes) {
  auto r = std::make_shared<DiskReserve>();
  r->path = std::move(path);
  r->bytes = bytes;
  if (bytes == 0 || stands(r->path, bytes)) return r;
  if (const std::string why = write_reserve(r->path, bytes); !why.empty()) {
    r->missing = bytes;
    warn("warning: cannot make the disk reserve " + log_escaped(r->path) + " (" + size_text(bytes) +
         "): " + log_escaped(why) + "; uploads wait until the disk has room for it");
  }
  return r;
}

bool give_back_disk_reserve(DiskReserve& r) {
  std::lock_guard lock(r.m);
  if (r.bytes == 0 || r.missing.load() != 0) return false;
  if (::unlink(r.path.c_str()) != 0 && errno != ENOENT) {
    warn("warning: the database's disk is full and the disk reserve " + log_escaped(r.path) +
         " cannot be removed: " + log_escaped(std::strerror(errno)));
    return false;
  }
  r.missing = r.bytes;
  warn("warning: the database's disk is full: the disk reserve " + log_escaped(r.path) + " (" +
       size_text(r.bytes) +
       ") was given back so that sessions and pruning can write; uploads stay "
       "refused until it can be made again");
  return true;
}

std::uint64_t disk_reserve_missing(const DiskReserve& r) { return r.missing.load(); }

bool remake_disk_reserve(DiskReserve& r, std::uint64_t free_bytes, std::uint64_t floor_bytes) {
  if (r.missing.load() == 0) return true;
  std::lock_guard lock(r.m);
  if (r.missing.load() == 0) return true;
  if (free_bytes < floor_bytes || free_bytes - floor_bytes < r.bytes) return false;
  if (const std::string why = write_reserve(r.path, r.bytes); !why.empty()) {
    warn("warning: cannot make the disk reserve " + log_escaped(r.path) + " again: " + log_escaped(why));
    return false;
  }
  r.missing = 0;
  warn("the disk reserve " + log_escaped(r.path) + " (" + size_text(r.bytes) + ") is made again");
  return true;
}

}  // namespace lumora::service
