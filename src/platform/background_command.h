// A command run beside the program's own work: started as a child process,
// left to write into a pipe, then killed and read. The gateway's side echo
// during each transfer of the bandwidth test is one.
#pragma once
#include <functional>
#include <string>

#include "platform/run_command.h"
#include "result.h"

namespace lumora {

// Kills the child (and whatever it started), then returns what it wrote up
// to its last line break, decoded as the command asked. Called once.
using BackgroundFinish = std::function<Result<std::string>()>;

// Starts `cmd` (its argv, never a shell line; stdout captured, and stderr
// when it asks) in the same environment run_command gives a tool, and
// returns at once. The child is killed when the returned function is called,
// or when the last copy of it is destroyed uncalled. What the child writes
// beyond the pipe's buffer (64 KiB on Linux) waits until it is read: enough
// for ping at five lines a second through any transfer. Fails as
// run_command does when nothing could be started.
Result<BackgroundFinish> start_background(const Command& cmd);

// How the run reaches start_background: tests pass a fake.
using BackgroundRunner = std::function<Result<BackgroundFinish>(const Command&)>;

}  // namespace lumora
