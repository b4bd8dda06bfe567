// main() of every test executable. Before any test runs, the per-user
// settings store is pointed at a fresh temporary folder, so that no test
// reads or writes the settings of the person running the suite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  orblib_test::TempDir home("orblib-test-home");
  setenv("ORBLIB_CONFIG_DIR", home.path().c_str(), 1);
  return RUN_ALL_TESTS();
}
