// Console on Windows: UTF-8 out, and lines in from a console window
// (ReadConsoleW, so any typed character survives) or from a pipe or file
// (bytes taken as UTF-8).
#include <windows.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/console.h"
#include "platform/wide_text_win32.h"

namespace lumora {
namespace {

bool is_console(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

void write_all(HANDLE h, std::string_view text) {
  while (!text.empty()) {
    const DWORD chunk = text.size() > 65536 ? 65536 : static_cast<DWORD>(text.size());
    DWORD written = 0;
    if (!::WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return;
    text.remove_prefix(written);
  }
}

void write_console(HANDLE h, std::string_view text) {
  // Whole UTF-16 text: no character is ever split between two writes.
  const std::wstring wide = to_wide(text);
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    const DWORD chunk = rest.size() > 8192 ? 8192 : static_cast<DWORD>(rest.size());
    DWORD written = 0;
    if (!::WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
    rest.remove_prefix(written);
  }
}

// Input state kept between read_line calls: bytes read past the last line.
struct InputState {
  std::string pending;
  bool eof = false;
};

std::optional<std::string> finish_line(std::string line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A line typed in a console window. Ctrl+Z then Enter ends the input, as in
// every Windows console program.
std::optional<std::string> read_console_line(HANDLE h, InputState& st) {
  if (st.eof) return std::nullopt;
  std::wstring line;
  wchar_t buf[512];
  for (;;) {
    DWORD got = 0;
    if (!::ReadConsoleW(h, buf, static_cast<DWORD>(std::size(buf)), &got, nullptr) || got == 0) {
      st.eof = true;
      break;
    }
    line.append(buf, got);
    if (line.back() == L'\n') break;
  }
  if (!line.empty() && line.front() == L'\x1a') {
    st.eof = true;
    return std::nullopt;
  }
  if (line.empty() && st.eof) return std::nullopt;
  if (!line.empty() && line.back() == L'\n') line.pop_back();
  return finish_line(to_utf8(line));
}

// A line from a pipe or file: bytes up to LF, as UTF-8. The last line may
// lack its LF; after it comes the end of input.
std::optional<std::string> read_byte_line(HANDLE h, InputState& st) {
  for (;;) {
    const auto lf = st.pending.find('\n');
    if (lf != std::string::npos) {
      std::string line = st.pending.substr(0, lf);
      st.pending.erase(0, lf + 1);
      return finish_line(std::move(line));
    }
    if (st.eof) {
      if (st.pending.empty()) return std::nullopt;
      std::string line = std::move(st.pending);
      st.pending.clear();
      return finish_line(std::move(line));
    }
    char buf[4096];
    DWORD got = 0;
    // A closed pipe (ERROR_BROKEN_PIPE) and a file's end both end the input.
    if (!::ReadFile(h, buf, sizeof buf, &got, nullptr) || got == 0) {
      st.eof = true;
      continue;
    }
    st.pending.append(buf, got);
  }
}

}  // namespace

void console_init() {
  // The console window outlives the program: its code page is given back at exit.
  static UINT original = 0;
  original = ::GetConsoleOutputCP();
  if (original == 0 || original == CP_UTF8) return;  // no console, or already UTF-8
  if (::SetConsoleOutputCP(CP_UTF8)) {
    std::atexit([] { ::SetConsoleOutputCP(original); });
  }
}

Console std_console() {
  Console c;
  c.write = [](std::string_view text) {
    const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    if (is_console(h)) {
      write_console(h, text);
    } else {
      write_all(h, text);
    }
  };
  auto st = std::make_shared<InputState>();
  c.read_line = [st]() -> std::optional<std::string> {
    const HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
    return is_console(h) ? read_console_line(h, *st) : read_byte_line(h, *st);
  };
  return c;
}

}  // namespace lumora
