// The BSSID cache file on Windows, as the run uses it: a relative name in a
// working directory whose path has non-ASCII characters, written and then
// replaced over the existing file (which a plain rename refuses there).
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bssid_resolver.h"
#include "platform/wide_text_win32.h"

namespace lumora {
namespace {

std::string read_all(const std::wstring& path) {
  HANDLE f = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return "<missing>";
  std::string s;
  char buf[4096];
  DWORD n = 0;
  while (::ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) s.append(buf, n);
  ::CloseHandle(f);
  return s;
}

// A fresh directory under the temporary directory, with a non-ASCII name.
struct TempDirW {
  std::wstring path;
  TempDirW() {
    wchar_t base[MAX_PATH];
    ::GetTempPathW(MAX_PATH, base);
    path = std::wstring(base) + L"lumora-caf\u00e9-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW(path.c_str(), nullptr);
  }
  ~TempDirW() {
    WIN32_FIND_DATAW d;
    HANDLE h = ::FindFirstFileW((path + L"\\*").c_str(), &d);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        const std::wstring name = d.cFileName;
        if (name != L"." && name != L"..") {
          ::SetFileAttributesW((path + L"\\" + name).c_str(), FILE_ATTRIBUTE_NORMAL);
          ::DeleteFileW((path + L"\\" + name).c_str());
        }
      } while (::FindNextFileW(h, &d));
      ::FindClose(h);
    }
    ::RemoveDirectoryW(path.c_str());
  }
};

// Runs a test inside a directory, as the program runs in the user's.
struct WorkingDirectory {
  std::wstring saved;
  explicit WorkingDirectory(const std::wstring& dir) {
    wchar_t buf[MAX_PATH];
    saved.assign(buf, ::GetCurrentDirectoryW(MAX_PATH, buf));
    ::SetCurrentDirectoryW(dir.c_str());
  }
  ~WorkingDirectory() { ::SetCurrentDirectoryW(saved.c_str()); }
};

TEST(CacheFileWin32, WrittenReplacedAndReadBack) {
  TempDirW dir;
  const std::wstring file = dir.path + L"\\bssid_cache.json";
  WorkingDirectory cwd(dir.path);
  const std::string path = CACHE_FILE;

  const BssidCache first = {{"aa:bb:cc:dd:ee:01", "Main Library"}};
  _save_cache(first, path);
  EXPECT_EQ(read_all(file), R"({"aa:bb:cc:dd:ee:01": "Main Library"})");
  EXPECT_EQ(_load_cache(path), first);

  // The second save replaces an existing file.
  const BssidCache second = {{"aa:bb:cc:dd:ee:01", "Main Library"},
                             {"aa:bb:cc:dd:ee:02",
                              "B\xc3\xbc"
                              "cherei"}};
  _save_cache(second, path);
  EXPECT_EQ(read_all(file), R"({"aa:bb:cc:dd:ee:01": "Main Library", "aa:bb:cc:dd:ee:02": "B\u00fccherei"})");
  EXPECT_EQ(_load_cache(path), second);

  // No temporary file is left beside it.
  WIN32_FIND_DATAW d;
  HANDLE h = ::FindFirstFileW((dir.path + L"\\*.tmp*").c_str(), &d);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) ::FindClose(h);
}

}  // namespace
}  // namespace lumora
