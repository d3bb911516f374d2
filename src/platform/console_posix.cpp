// Console on POSIX: the terminal already speaks UTF-8.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/console.h"

namespace lumora {

void console_init() {}

Console std_console() {
  Console c;
  c.write = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  c.read_line = []() -> std::optional<std::string> {
    std::string line;
    if (!std::getline(std::cin, line)) {
      // End of input (or a read error): the caller treats it as an empty answer.
      if (line.empty()) return std::nullopt;
      return line;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  };
  return c;
}

}  // namespace lumora
