// A private scratch directory for targets that read and write files, made
// once per process and named after it.
#pragma once
#include <unistd.h>

#include <filesystem>
#include <string>

namespace lumora::fuzz {

inline const std::string& scratch_dir() {
  static const std::string dir = [] {
    const char* shm = "/dev/shm";
    const std::filesystem::path base =
        std::filesystem::is_directory(shm) ? shm : std::filesystem::temp_directory_path();
    const auto d = base / ("lumora-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(d);
    return d.string();
  }();
  return dir;
}

}  // namespace lumora::fuzz
