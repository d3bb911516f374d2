// Operating-system facts: family name, memory size, processor count, and
// where the program's own files are.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace lumora {

// "Windows", "Darwin" or "Linux"; on another system its kernel's own name;
// empty when it cannot be determined.
std::string os_family();

// Total physical memory in bytes; absent when it cannot be read.
std::optional<std::uint64_t> total_memory_bytes();

// Logical processor count; absent when unknown or 0.
std::optional<unsigned> logical_processors();

// Directory holding the running executable (no trailing separator); empty
// when unknown.
std::string executable_dir();

// Sets an environment variable for this process and its children.
bool set_env(const std::string& name, const std::string& value);

}  // namespace lumora
