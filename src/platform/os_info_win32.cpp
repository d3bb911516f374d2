// Operating-system facts on Windows.
#include <windows.h>

#include <cstdlib>

#include "platform/os_info.h"
#include "platform/wide_text_win32.h"

namespace lumora {

std::string os_family() { return "Windows"; }

std::optional<std::uint64_t> total_memory_bytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.ullTotalPhys);
}

std::optional<unsigned> logical_processors() {
  // Every processor group counts, not only the one this thread runs in.
  const DWORD n = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  if (n == 0) return std::nullopt;
  return static_cast<unsigned>(n);
}

std::string executable_dir() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    if (path.size() >= 32768) return "";  // longer than any Windows path
    path.resize(path.size() * 2);
  }
  const auto sep = path.find_last_of(L"\\/");
  if (sep == std::wstring::npos) return "";
  return to_utf8(path.substr(0, sep));
}

bool set_env(const std::string& name, const std::string& value) {
  const std::wstring n = to_wide(name);
  const std::wstring v = to_wide(value);
  // The C runtime keeps its own copy of the environment (getenv reads it);
  // _wputenv_s updates it and the process's, which children inherit.
  if (::_wputenv_s(n.c_str(), v.c_str()) != 0) return false;
  return ::SetEnvironmentVariableW(n.c_str(), v.c_str()) != 0;
}

}  // namespace lumora
