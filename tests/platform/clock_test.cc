/*
 * Checks the real tick count and the virtual clock that takes its place. While a VirtualClock
 * exists, platform::TickCount and SleepMs follow it, and its destruction brings real time back, so
 * a test keeps its clock in its own scope. Tests with sleeping threads keep to one order: turn
 * auto-advance off, start the threads, wait until the clock counts them as sleepers, and only then
 * advance or destroy it.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Polls, with a deadline, until at most `count` threads sleep on `clock`.
bool SleepersDropTo(const platform::VirtualClock& clock, size_t count) {
  // Measured with steady_clock, because the platform clock stands still while a test holds it and
  // such a deadline would never come.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (clock.Sleepers() > count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(RealClock, TicksMoveWithSleep) {
  const uint32_t start = platform::TickCount();
  platform::SleepMs(20);
  const uint32_t waited = platform::TickCount() - start;
  // One tick less than asked is accepted, since both readings are rounded to whole milliseconds.
  EXPECT_GE(waited, 19u);
  EXPECT_LT(waited, 5000u);
}

TEST(VirtualClock, TicksMoveOnlyWhenAdvanced) {
  platform::VirtualClock clock(1000);
  EXPECT_EQ(1000u, platform::TickCount());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(1000u, platform::TickCount());
  clock.Advance(60 * 60 * 1000);
  EXPECT_EQ(1000u + 3600000u, platform::TickCount());
  EXPECT_EQ(clock.Now(), platform::TickCount());
}

TEST(VirtualClock, CounterWrapsAndDifferencesStayRight) {
  platform::VirtualClock clock(0xFFFFFF00u);
  const uint32_t start = platform::TickCount();
  // 0xFFFFFF00 + 0x200 passes 32 bits and leaves 0x100. The unsigned difference to start is still
  // 0x200, which is why elapsed time must be computed by subtraction and not by comparing ticks.
  clock.Advance(0x200);
  EXPECT_EQ(0x100u, platform::TickCount());
  EXPECT_EQ(0x200u, platform::TickCount() - start);
  clock.Set(0x180u);
  EXPECT_EQ(0x180u, platform::TickCount());
  EXPECT_EQ(0x280u, platform::TickCount() - start);
}

TEST(VirtualClock, RealClockBackAfterDestruction) {
  { platform::VirtualClock clock(5); }
  const uint32_t a = platform::TickCount();
  platform::SleepMs(2);
  EXPECT_NE(5u, a);
  EXPECT_GE(platform::TickCount() - a, 1u);
}

TEST(VirtualClock, SleeperWakesWhenDeadlinePassed) {
  platform::VirtualClock clock(0);
  // With auto-advance on, the clock could move by itself and wake the sleeper before the test
  // does.
  clock.set_auto_advance_ms(0);
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    platform::SleepMs(60000);
    woke = true;
  });
  // Advancing before the thread sleeps would make its deadline count from the later time, and the
  // steps below would no longer reach it.
  ASSERT_TRUE(clock.WaitForSleepers(1, 5000));
  clock.Advance(59999);
  // Still asleep one millisecond short of its deadline.
  EXPECT_EQ(1u, clock.Sleepers());
  EXPECT_FALSE(woke.load());
  clock.Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(0u, clock.Sleepers());
}

TEST(VirtualClock, SleepersWakeInDeadlineOrder) {
  platform::VirtualClock clock(0);
  clock.set_auto_advance_ms(0);
  std::vector<uint32_t> woke_at(3);
  std::atomic<size_t> finished{0};
  std::vector<std::thread> threads;
  // Deadlines differ from the starting order, so waking the threads in the order they came would
  // fail.
  const uint32_t sleeps[3] = {3000, 1000, 2000};
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      platform::SleepMs(sleeps[i]);
      // Each thread writes its own element, and the test reads them only after join, so no lock is
      // needed.
      woke_at[static_cast<size_t>(i)] = platform::TickCount();
      finished.fetch_add(1);
    });
  }
  ASSERT_TRUE(clock.WaitForSleepers(3, 5000));
  for (size_t left = 3; left > 0; --left) {
    // Moves to the nearest deadline only. In the first pass left is 3: the clock goes to 1000, two
    // sleepers remain and finished must be 4 - 3 = 1.
    ASSERT_TRUE(clock.AdvanceToNextDeadline());
    ASSERT_TRUE(SleepersDropTo(clock, left - 1));
    // Let the woken thread read the clock before it moves again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (finished.load() < 4 - left && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(4 - left, finished.load());
  }
  // Without a sleeper there is no deadline to move to.
  EXPECT_FALSE(clock.AdvanceToNextDeadline());
  for (auto& t : threads) t.join();
  EXPECT_EQ(3000u, woke_at[0]);
  EXPECT_EQ(1000u, woke_at[1]);
  EXPECT_EQ(2000u, woke_at[2]);
}

TEST(VirtualClock, ForgottenAdvanceMovesClockByItself) {
  platform::VirtualClock clock(0);
  clock.set_auto_advance_ms(5);
  const auto real_start = std::chrono::steady_clock::now();
  platform::SleepMs(3600 * 1000);  // an hour of virtual time
  // Exactly the hour: the clock lands on the deadline and does not overshoot it.
  EXPECT_EQ(3600u * 1000u, platform::TickCount());
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, std::chrono::seconds(5));
}

TEST(VirtualClock, DestructionWakesSleepers) {
  auto clock = std::make_unique<platform::VirtualClock>(0);
  clock->set_auto_advance_ms(0);
  std::thread sleeper([] { platform::SleepMs(1000000); });
  ASSERT_TRUE(clock->WaitForSleepers(1, 5000));
  clock.reset();
  sleeper.join();  // would hang if destruction left the sleeper waiting
  SUCCEED();
}

TEST(VirtualClock, ZeroSleepReturnsAtOnce) {
  platform::VirtualClock clock(7);
  clock.set_auto_advance_ms(0);
  // Nobody would advance this clock, so a zero sleep that waited would hang the test.
  platform::SleepMs(0);
  EXPECT_EQ(7u, platform::TickCount());
}

}  // namespace
