// POSIX: open(O_EXCL) a sibling temporary file, write, fsync, rename(2).
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/file_replace.h"

namespace lumora {
namespace {

// Fills a sibling file that this call created itself, and renames it only once write_all, fsync
// and close have all succeeded. write_all loops because write(2) may take fewer bytes than asked.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool replace_file_contents(const std::string& path, std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The pid separates processes and the counter separates calls; if a leftover file has the
    // name, EEXIST leads to the next number.
    tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return false;  // no permission, no directory, ...
  }
  if (fd < 0) return false;
  bool ok = write_all(fd, contents) && ::fsync(fd) == 0;
  // Closes first, so the descriptor is released even after a failed write.
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace lumora
