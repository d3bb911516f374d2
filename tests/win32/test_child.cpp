// A child program for the Windows runner's tests.
//   args A B ...     prints each argument as [A][B]... (UTF-8)
//   flood N          N bytes "e" on stderr, then N bytes "o" on stdout
//   bytes HEX        the given bytes on stdout, raw
//   hang HEX         the given bytes on stdout, then sleeps 60 s (a ping
//                    to an unreachable host, cut off by its time limit)
//   sleep MS         sleeps, then prints "awake"
//   tree PIDFILE     starts "sleep 60000" as its own child, writes that
//                    child's process id to PIDFILE, then sleeps 60 s
//   exit N           prints "partial" and exits with status N
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wide_text_win32.h"

namespace {

void write_out(HANDLE h, const std::string& s) {
  DWORD written = 0;
  std::size_t off = 0;
  while (off < s.size()) {
    if (!::WriteFile(h, s.data() + off, static_cast<DWORD>(s.size() - off), &written, nullptr)) return;
    off += written;
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** wargv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(lumora::to_utf8(wargv[i]));
  ::LocalFree(wargv);
  if (args.size() < 2) return 2;
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  const std::string& mode = args[1];
  if (mode == "args") {
    std::string s;
    for (std::size_t i = 2; i < args.size(); ++i) s += "[" + args[i] + "]";
    write_out(out, s);
    return 0;
  }
  if (mode == "flood" && args.size() > 2) {
    const std::size_t n = std::strtoul(args[2].c_str(), nullptr, 10);
    write_out(err, std::string(n, 'e'));
    write_out(out, std::string(n, 'o'));
    return 0;
  }
  if ((mode == "bytes" || mode == "hang") && args.size() > 2) {
    std::string s;
    for (std::size_t i = 0; i + 1 < args[2].size(); i += 2) {
      s += static_cast<char>(std::strtoul(args[2].substr(i, 2).c_str(), nullptr, 16));
    }
    write_out(out, s);
    if (mode == "hang") ::Sleep(60000);
    return 0;
  }
  if (mode == "sleep" && args.size() > 2) {
    ::Sleep(static_cast<DWORD>(std::strtoul(args[2].c_str(), nullptr, 10)));
    write_out(out, "awake");
    return 0;
  }
  if (mode == "tree" && args.size() > 2) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep 60000";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      return 3;
    }
    const std::string pid = std::to_string(pi.dwProcessId);
    const std::wstring pidfile = lumora::to_wide(args[2]);
    HANDLE f = ::CreateFileW(pidfile.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (f != INVALID_HANDLE_VALUE) {
      write_out(f, pid);
      ::CloseHandle(f);
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::Sleep(60000);
    return 0;
  }
  if (mode == "exit" && args.size() > 2) {
    write_out(out, "partial");
    return std::atoi(args[2].c_str());
  }
  return 2;
}
