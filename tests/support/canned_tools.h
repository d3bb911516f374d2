// Replies for a fake CommandRunner: a tool's canned text, or the failure of
// a tool that is not on the machine, as the real runner would give them.
#pragma once
#include <optional>
#include <string>

#include "result.h"

namespace lumora::testing {

// What the runner says of a program that is not installed.
inline Failure tool_missing() { return fail("program not found"); }

// The text when there is one, else tool_missing().
inline Result<std::string> canned_reply(const std::optional<std::string>& text) {
  if (text) return *text;
  return tool_missing();
}

}  // namespace lumora::testing
