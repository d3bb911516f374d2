// Windows: CreateFileW(CREATE_NEW) a sibling temporary file, write, flush,
// MoveFileExW(MOVEFILE_REPLACE_EXISTING).
#include <windows.h>

#include <atomic>
#include <string>

#include "platform/file_replace.h"

namespace lumora {
namespace {

// Converts the path to UTF-16, fills a uniquely named sibling file and moves it over the target.
// widen gives an empty string for empty and for invalid UTF-8 input alike, and
// replace_file_contents then fails before creating anything.
std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  // This call only measures; with an explicit length, n counts no terminating null.
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                                    nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

}  // namespace

bool replace_file_contents(const std::string& path, std::string_view contents) {
  static std::atomic<unsigned> counter{0};
  const std::wstring target = widen(path);
  if (target.empty()) return false;
  std::wstring tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
    tmp = target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++);
    h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return false;
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  while (ok && !contents.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so a piece is at most 256 MiB: 600 MiB goes as 256, 256 and
    // 88.
    const DWORD chunk = contents.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(contents.size());
    // A successful write of zero bytes counts as failure, or the loop might never end.
    ok = WriteFile(h, contents.data(), chunk, &written, nullptr) != 0 && written > 0;
    if (ok) contents.remove_prefix(written);
  }
  ok = ok && FlushFileBuffers(h) != 0;
  // The handle shares nothing, so it must be closed before the file can be moved or deleted.
  ok = (CloseHandle(h) != 0) && ok;
  if (ok)
    ok = MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  if (!ok) DeleteFileW(tmp.c_str());
  return ok;
}

}  // namespace lumora
