// Runs one operating-system command as a child process and returns its
// decoded standard output.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/text_decode.h"

namespace lumora {

struct Command {
  // Run through the system shell (/bin/sh -c, or cmd.exe /c) when non-empty;
  // otherwise argv is executed directly, without a shell.
  std::string shell_line;
  std::vector<std::string> argv;
  // Seconds; absent means no limit. At the limit the child and its own
  // children are killed and the call fails.
  std::optional<double> time_limit_s;
  // Captured stderr is merged after stdout into the result; otherwise it
  // reaches the console.
  bool capture_stderr = false;
  Decoding decoding = Decoding::Utf8Strict;
  // When true, a non-zero exit status makes the call fail.
  bool nonzero_is_failure = true;
};

// The decoded output (UTF-8), or absent on any failure: the program cannot be
// started, the time limit passed, the output does not decode, or the exit
// status is non-zero and counts as a failure. Prints nothing.
std::optional<std::string> run_command(const Command& cmd);

// How modules reach run_command: tests pass a function returning canned text.
using CommandRunner = std::function<std::optional<std::string>(const Command&)>;

}  // namespace lumora
