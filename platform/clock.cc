/*
 * Serves tick counts and sleeps from the system's monotonic clock, or from a virtual one while a
 * VirtualClock is installed. TickCount and SleepMs take a shared reference to the installed state,
 * so a sleeper can still use it after the VirtualClock is destroyed. The state's mutex guards its
 * time and deadlines; `moved` wakes sleepers, and `sleepers` wakes those waiting for the set to
 * change.
 */
#include "platform/clock.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>

namespace platform {

struct VirtualClock::State {
  mutable std::mutex mu;
  std::condition_variable moved;     // the time moved, or the clock is gone
  std::condition_variable sleepers;  // the set of sleepers changed
  uint32_t start = 0;
  uint64_t elapsed = 0;              // virtual ms since start, never wraps
  bool gone = false;
  uint32_t auto_advance_ms = 1000;
  // A multiset, because two threads may share a deadline.
  std::multiset<uint64_t> deadlines;  // one entry per sleeping thread

  // Keeps the low 32 bits of the sum: start 0xFFFFFFFF with 2 ms elapsed gives 1.
  uint32_t Ticks() const { return static_cast<uint32_t>(start + elapsed); }
  // Needs `mu` held. An earlier time is ignored, so virtual time never runs back.
  void MoveTo(uint64_t when) {
    if (when > elapsed) {
      elapsed = when;
      moved.notify_all();
    }
  }
};

namespace {

// The installed virtual clock, if any. `installed` keeps the real-clock
// path free of locks.
std::atomic<bool> installed{false};
std::mutex installed_mu;
std::shared_ptr<VirtualClock::State> installed_state;

std::shared_ptr<VirtualClock::State> Installed() {
  if (!installed.load(std::memory_order_acquire)) return nullptr;
  // The clock may go between the flag test and this lock; the caller then gets null and uses the
  // real clock.
  std::lock_guard<std::mutex> lock(installed_mu);
  return installed_state;
}

}  // namespace

bool VirtualClockInstalled() { return installed.load(std::memory_order_acquire); }

namespace {

void RealSleep(uint32_t ms) {
  timespec ts;
  // 1500 ms becomes 1 s and 500000000 ns.
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0) {
    // interrupted by a signal: sleep the rest
  }
}

void VirtualSleep(VirtualClock::State& s, uint32_t ms) {
  std::unique_lock<std::mutex> lock(s.mu);
  const uint64_t deadline = s.elapsed + ms;
  auto it = s.deadlines.insert(deadline);
  s.sleepers.notify_all();
  while (!s.gone && s.elapsed < deadline) {
    const uint64_t seen = s.elapsed;
    // Read anew on each pass, as set_auto_advance_ms may change it during the wait.
    if (s.auto_advance_ms == 0) {
      s.moved.wait(lock);
      continue;
    }
    const bool moved = s.moved.wait_for(lock, std::chrono::milliseconds(s.auto_advance_ms),
                                        [&] { return s.gone || s.elapsed != seen; });
    // The grace period may have been set to 0 during the wait, whose predicate does not look at
    // it, so it is tested again.
    if (!moved && s.auto_advance_ms != 0 && !s.deadlines.empty()) {
      // Nobody moved the clock for the grace period: jump to the first
      // deadline, so a forgotten Advance slows a test instead of hanging it.
      s.MoveTo(*s.deadlines.begin());
    }
  }
  // Erasing by iterator removes this thread's entry alone; erasing by value would drop others with
  // the same deadline.
  s.deadlines.erase(it);
  s.sleepers.notify_all();
}

}  // namespace

uint32_t TickCount() {
  if (auto s = Installed()) {
    std::lock_guard<std::mutex> lock(s->mu);
    return s->Ticks();
  }
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

void SleepMs(uint32_t ms) {
  if (auto s = Installed()) {
    VirtualSleep(*s, ms);
    return;
  }
  RealSleep(ms);
}

// With 5000 ms remaining, the slice is 5000 on the real clock and 10 on a virtual one.
int PollSliceMs(uint32_t remaining_ms) {
  constexpr uint32_t kVirtualSliceMs = 10;
  constexpr uint32_t kLongestPollMs = 1u << 30;  // fits poll's int
  uint32_t slice = remaining_ms < kLongestPollMs ? remaining_ms : kLongestPollMs;
  if (installed.load(std::memory_order_acquire) && slice > kVirtualSliceMs) slice = kVirtualSliceMs;
  return static_cast<int>(slice);
}

VirtualClock::VirtualClock(uint32_t start_ticks) : state_(std::make_shared<State>()) {
  state_->start = start_ticks;
  std::lock_guard<std::mutex> lock(installed_mu);
  installed_state = state_;
  installed.store(true, std::memory_order_release);
}

VirtualClock::~VirtualClock() {
  {
    // The inner scope releases installed_mu before the state's mutex is taken, so the two are not
    // held together here.
    std::lock_guard<std::mutex> lock(installed_mu);
    if (installed_state == state_) {
      installed_state.reset();
      installed.store(false, std::memory_order_release);
    }
  }
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->gone = true;
  state_->moved.notify_all();
  state_->sleepers.notify_all();
}

void VirtualClock::Advance(uint32_t ms) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->MoveTo(state_->elapsed + ms);
}

void VirtualClock::Set(uint32_t ticks) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Unsigned subtraction carries over the wrap: from 0xFFFFFFF0 to 0x10 is 0x20 ms forward. A
  // target one tick behind moves the clock almost a full turn ahead.
  const uint32_t distance = ticks - state_->Ticks();
  state_->MoveTo(state_->elapsed + distance);
}

uint32_t VirtualClock::Now() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->Ticks();
}

size_t VirtualClock::Sleepers() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadlines.size();
}

bool VirtualClock::WaitForSleepers(size_t count, uint32_t real_timeout_ms) {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->sleepers.wait_for(lock, std::chrono::milliseconds(real_timeout_ms),
                                   [&] { return state_->deadlines.size() >= count; });
}

bool VirtualClock::AdvanceToNextDeadline() {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->deadlines.empty()) return false;
  // The earliest deadline may already have passed if its sleeper has not run yet; the clock then
  // stays put and the result is still true.
  state_->MoveTo(std::max(*state_->deadlines.begin(), state_->elapsed));
  return true;
}

void VirtualClock::set_auto_advance_ms(uint32_t ms) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->auto_advance_ms = ms;
  // Sleepers waiting without a timeout must wake to pick up the new grace period.
  state_->moved.notify_all();
}

}  // namespace platform
