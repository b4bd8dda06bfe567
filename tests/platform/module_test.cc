/*
 * Checks how the running code finds its own module and the folder holding it, taking the path that
 * Linux reports for the process as the independent truth. The handle from one call feeds the file
 * name lookup, and the folder must be that name cut after its last slash.
 */
#include "platform/module.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

namespace {

std::string ExePath() {
  char buffer[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // an empty string.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

TEST(Module, LinkedIntoTheProgramOurModuleIsTheMainProgram) {
  ASSERT_NE(nullptr, platform::OwnModuleHandle());
  EXPECT_EQ(platform::OwnModuleHandle(), platform::MainProgramHandle());
  EXPECT_EQ(platform::MainProgramHandle(), platform::ResolveModule(nullptr));
  int other = 0;
  EXPECT_EQ(static_cast<void*>(&other), platform::ResolveModule(&other));
}

TEST(Module, FileNameAndFolder) {
  char path[PATH_MAX];
  ASSERT_GT(platform::ModuleFileName(platform::OwnModuleHandle(), path, sizeof path), 0);
  EXPECT_EQ(ExePath(), path);
  char folder[PATH_MAX];
  const int n = platform::OwnModuleFolder(folder, sizeof folder);
  const std::string exe = ExePath();
  EXPECT_EQ(exe.substr(0, exe.rfind('/') + 1), folder);
  EXPECT_EQ(static_cast<int>(strlen(folder)), n);
}

TEST(Module, FolderCutToBuffer) {
  char folder[4];
  // Filling with X proves the call itself writes the terminator: 4 bytes hold 3 path characters
  // and the NUL.
  memset(folder, 'X', sizeof folder);
  EXPECT_EQ(3, platform::OwnModuleFolder(folder, sizeof folder));
  EXPECT_EQ('\0', folder[3]);
}

TEST(Module, UnknownModuleHasNoFile) {
  char path[64] = "stale";
  int not_a_module_base = 0;
  EXPECT_EQ(0, platform::ModuleFileName(&not_a_module_base, path, sizeof path));
  EXPECT_STREQ("", path);
}

TEST(Module, FolderOverrideForTests) {
  char folder[256];
  {
    platform::ScopedModuleFolderOverride over("/tmp/langs");
    platform::OwnModuleFolder(folder, sizeof folder);
    EXPECT_STREQ("/tmp/langs/", folder);
  }
  platform::OwnModuleFolder(folder, sizeof folder);
  EXPECT_STRNE("/tmp/langs/", folder);
}

}  // namespace
