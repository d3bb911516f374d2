// Memory size and the executable's directory on Linux.
#include <unistd.h>

#include <climits>

#include "platform/os_info.h"

namespace lumora {

std::optional<std::uint64_t> total_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return std::nullopt;
  // Widening both factors first keeps the product from overflowing a 32-bit long: 2097152 pages of
  // 4096 bytes give 8589934592.
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
}

std::string executable_dir() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  // readlink writes no terminating null, so the length comes from n.
  std::string path(buf, static_cast<std::size_t>(n));
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  // For "/tool" the slash is at 0, and substr would return the empty string that means unknown.
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace lumora
