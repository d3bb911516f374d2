// The environment a tool is started in on POSIX systems, shared by
// run_command and start_background.
#pragma once
#include <string>
#include <vector>

namespace lumora {

// This process's environment with messages and numbers as the program reads
// them (LC_MESSAGES=C, LC_NUMERIC=C; LANGUAGE removed; LC_ALL's value moved
// to LC_CTYPE), the character set as the user has it.
std::vector<std::string> tool_environment();

}  // namespace lumora
