// Console input and output as UTF-8 lines.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lumora {

struct Console {
  // Writes text as is (UTF-8) and flushes.
  std::function<void(std::string_view)> write;
  // One line without its line break (a trailing CR is removed too);
  // absent at end of input.
  std::function<std::optional<std::string>()> read_line;
};

// Prepares the process console for UTF-8 (a no-op where it already is).
void console_init();

// The process's standard input and output.
Console std_console();

}  // namespace lumora
