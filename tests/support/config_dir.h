// Points the per-user settings store (ORBLIB_CONFIG_DIR) at a fresh empty
// folder for the life of the object, and back to the previous folder after.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace orblib_test {

class ScopedConfigDir {
 public:
  ScopedConfigDir();
  ~ScopedConfigDir();
  ScopedConfigDir(const ScopedConfigDir&) = delete;
  ScopedConfigDir& operator=(const ScopedConfigDir&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::string File(const std::string& name) const { return dir_.File(name); }
  // The store file and its whole contents ("" when missing).
  std::string StoreFile() const { return File("registry.txt"); }
  std::string ReadStore() const;
  // Replaces the store file by `text`, as a person or another program might.
  void WriteStore(const std::string& text) const;

 private:
  TempDir dir_;
  bool had_previous_ = false;
  std::string previous_;
};

}  // namespace orblib_test
