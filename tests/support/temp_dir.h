// A temporary folder that is removed, with everything in it, when the
// object goes out of scope.
#pragma once

#include <filesystem>
#include <string>

namespace orblib_test {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "orblib");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of a file inside the folder.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace orblib_test
