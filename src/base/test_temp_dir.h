#pragma once
// For tests: a fresh directory, removed with everything in it at the end of the test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace base::testing {

// For directories a test helper hands out by value and nobody owns: removed when the test
// program exits. A forked child that exits normally leaves its parent's directories alone.
inline void remove_at_exit(const std::filesystem::path& dir) {
  struct Registry {
    std::mutex mu;
    pid_t owner = ::getpid();
    std::vector<std::filesystem::path> dirs;
    ~Registry() {
      if (::getpid() != owner) return;
      std::error_code ec;
      for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
    }
  };
  static Registry registry;
  std::lock_guard lock(registry.mu);
  registry.dirs.push_back(dir);
}

// An empty directory named `name` and this process's id under the test temporary directory,
// removed at exit.
inline std::filesystem::path fresh_dir(const std::string& name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) /
                   (name + "_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  remove_at_exit(dir);
  return dir;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kv_test_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

}  // namespace base::testing
