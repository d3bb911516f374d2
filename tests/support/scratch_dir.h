// A private scratch folder for one test: a directory made new for it, whose
// name no other test (in this process or in another one that ctest runs
// beside it) can be using, removed with everything in it at the end.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <system_error>

namespace lumora::testing {

class ScratchDir {
 public:
  // The folder is made as mkdtemp makes one: a random name under the
  // temporary directory, created only when nothing has that name yet (a
  // plain mkdir, which fails on an existing name), another name after a
  // clash. Written with std::filesystem so the tests that also run under
  // wine share it.
  explicit ScratchDir(const std::string& prefix = "lumora-test-") {
    namespace fs = std::filesystem;
    static constexpr char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::error_code ec;
    const fs::path base = fs::temp_directory_path(ec);
    std::random_device random;
    for (int attempt = 0; attempt < 100 && path_.empty() && !ec; ++attempt) {
      std::string name = prefix;
      for (int i = 0; i < 12; ++i) name += LETTERS[random() % (sizeof LETTERS - 1)];
      std::error_code made;
      if (fs::create_directory(base / name, made)) path_ = base / name;
    }
    if (path_.empty()) {
      ADD_FAILURE() << "cannot make a scratch folder under " << base.string();
      return;
    }
    fs::permissions(path_, fs::perms::owner_all, ec);  // private, as mkdtemp's
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // A file's path inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace lumora::testing
