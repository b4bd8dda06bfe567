/*
 * Checks that starts of the socket layer are counted, that each stop takes one off down to zero,
 * and that a failed start leaves the count alone.
 */
#include "platform/socket_layer.h"

#include <gtest/gtest.h>

namespace {

TEST(SocketLayer, StartsAreCountedAndBalanced) {
  const int before = platform::SocketLayerStarts();
  ASSERT_EQ(1, platform::SocketLayerStart());
  ASSERT_EQ(1, platform::SocketLayerStart());
  EXPECT_EQ(before + 2, platform::SocketLayerStarts());
  platform::SocketLayerStop();
  platform::SocketLayerStop();
  EXPECT_EQ(before, platform::SocketLayerStarts());
}

// Tests in one process share the count, so the loop first drains it; only then does the extra stop
// meet 0, and a count below zero would make the next start read 0 instead of 1.
TEST(SocketLayer, StopWithoutStartDoesNothing) {
  while (platform::SocketLayerStarts() > 0) platform::SocketLayerStop();
  platform::SocketLayerStop();
  EXPECT_EQ(0, platform::SocketLayerStarts());
  EXPECT_EQ(1, platform::SocketLayerStart());
  EXPECT_EQ(1, platform::SocketLayerStarts());
  platform::SocketLayerStop();
}

TEST(SocketLayer, HookMakesStartFailUncounted) {
  const int before = platform::SocketLayerStarts();
  {
    platform::ScopedSocketStartFailure fail;
    EXPECT_EQ(0, platform::SocketLayerStart());
    EXPECT_EQ(before, platform::SocketLayerStarts());
  }
  EXPECT_EQ(1, platform::SocketLayerStart());
  platform::SocketLayerStop();
  EXPECT_EQ(before, platform::SocketLayerStarts());
}

}  // namespace
