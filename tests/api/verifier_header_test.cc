// verifier.h brings in none of the classic interface's unscoped names: a
// program may use these words for its own things next to it.
#include "orblib/verifier.h"

#include <gtest/gtest.h>

namespace {
int Ready = 1;
int Complete = 2;
int Exist = 3;
int control = 4;
}  // namespace

TEST(VerifierHeader, LeavesTheClassicNamesToTheProgram) {
  EXPECT_EQ(Ready + Complete + Exist + control, 10);
  EXPECT_STREQ(orblib::CodeName(orblib::Code::kExists), "exists");
  EXPECT_STREQ(orblib::CodeName(orblib::Code::kNotExistSmtp), "not_exist_smtp");
}
