// Runs one operating-system command as a child process and returns its
// decoded standard output.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/text_decode.h"
#include "result.h"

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
  // When true, reaching the time limit still kills the child, but the call
  // returns what it wrote until then, up to its last line break (a line cut
  // in half is dropped), instead of failing.
  bool keep_output_at_limit = false;
};

// The decoded output (UTF-8), or why there is none: "program not found: X"
// or "could not start X: ..." (nothing ran), "time limit reached after N s"
// (unless the output is kept), "exit status N" or "killed by signal N" (when
// that counts as a failure), "output is not valid <decoding>".
// Prints nothing. On POSIX systems the tools speak English whatever the
// user's language (LC_MESSAGES=C and LC_NUMERIC=C, LANGUAGE and LC_ALL
// removed); their character set (LC_CTYPE) stays, so UTF-8 names survive.
Result<std::string> run_command(const Command& cmd);

// The output kept at a time limit: the bytes up to and including the last
// line break (all of them when the stream ended with one).
std::string whole_lines(std::string_view bytes);

// Shared by the platforms' runners, so that each failure reads the same:
// the bytes decoded as `d` asks, or "output is not valid <decoding>".
Result<std::string> decoded_output(std::string_view bytes, Decoding d);
// "time limit reached after N s", N as the command gave it.
Failure time_limit_reached(double limit_s);

// How modules reach run_command: tests pass a function returning canned text.
using CommandRunner = std::function<Result<std::string>(const Command&)>;

}  // namespace lumora
