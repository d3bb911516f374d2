// Memory size on macOS: the kernel's hw.memsize, a 64-bit byte count.
#include <sys/sysctl.h>
#include <sys/types.h>

#include <cstdint>

#include "platform/os_info.h"

namespace lumora {

std::optional<std::uint64_t> total_memory_bytes() {
  std::uint64_t bytes = 0;
  std::size_t size = sizeof bytes;
  if (::sysctlbyname("hw.memsize", &bytes, &size, nullptr, 0) != 0 || size != sizeof bytes) {
    return std::nullopt;
  }
  if (bytes == 0) return std::nullopt;
  return bytes;
}

}  // namespace lumora
