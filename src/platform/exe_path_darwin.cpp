// The executable's directory on macOS.
#include <mach-o/dyld.h>
#include <stdlib.h>

#include <climits>
#include <cstdint>

#include "platform/os_info.h"

namespace lumora {

// Asks dyld for the running executable's path, resolves symlinks and drops the last component:
// /opt/app/x gives /opt/app, /x gives /. Any failure gives an empty string.
std::string executable_dir() {
  char raw[PATH_MAX];
  std::uint32_t size = sizeof raw;
  if (_NSGetExecutablePath(raw, &size) != 0) return "";
  char resolved[PATH_MAX];
  if (::realpath(raw, resolved) == nullptr) return "";
  std::string path(resolved);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace lumora
