// What every platform's run_command shares.
#include "platform/run_command.h"

namespace lumora {

std::string whole_lines(std::string_view bytes) {
  const std::size_t last = bytes.find_last_of('\n');
  return last == std::string_view::npos ? std::string() : std::string(bytes.substr(0, last + 1));
}

}  // namespace lumora
