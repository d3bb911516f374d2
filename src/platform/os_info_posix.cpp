// OS family, processor count and environment on POSIX systems.
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/os_info.h"

namespace lumora {

std::string os_family() {
  utsname u{};
  if (::uname(&u) != 0) return "";
  return u.sysname;  // "Linux", "Darwin", or the kernel's own name
}

std::optional<unsigned> logical_processors() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

bool set_env(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

}  // namespace lumora
