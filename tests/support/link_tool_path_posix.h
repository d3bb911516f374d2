// Puts a directory of stand-in tools first on PATH for one test scope.
#pragma once
#include <cstdlib>
#include <optional>
#include <string>

namespace lumora {

class PathFirst {
 public:
  explicit PathFirst(const std::string& dir) {
    if (const char* old = std::getenv("PATH")) saved_ = old;
    ::setenv("PATH", (dir + ":" + saved_.value_or("/usr/bin:/bin")).c_str(), 1);
  }
  ~PathFirst() {
    if (saved_) ::setenv("PATH", saved_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  PathFirst(const PathFirst&) = delete;
  PathFirst& operator=(const PathFirst&) = delete;

 private:
  std::optional<std::string> saved_;
};

}  // namespace lumora
