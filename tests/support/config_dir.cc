/*
 * Swaps ORBLIB_CONFIG_DIR in the process environment on construction, puts it back on destruction,
 * and reads or rewrites the store file in between.
 */
#include "tests/support/config_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace orblib_test {

ScopedConfigDir::ScopedConfigDir() : dir_("orblib-config") {
  if (const char* old = getenv("ORBLIB_CONFIG_DIR")) {
    // Tells a variable that was unset from one set to an empty text, so that the destructor can
    // unset it again.
    had_previous_ = true;
    previous_ = old;
  }
  setenv("ORBLIB_CONFIG_DIR", dir_.path().c_str(), 1);
}

ScopedConfigDir::~ScopedConfigDir() {
  if (had_previous_) {
    setenv("ORBLIB_CONFIG_DIR", previous_.c_str(), 1);
  } else {
    unsetenv("ORBLIB_CONFIG_DIR");
  }
}

std::string ScopedConfigDir::ReadStore() const {
  std::ifstream in(StoreFile(), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void ScopedConfigDir::WriteStore(const std::string& text) const {
  std::ofstream out(StoreFile(), std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace orblib_test
