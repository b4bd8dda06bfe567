// The library's clock: a 32-bit millisecond tick count that wraps, and sleep.
//
// Tests replace it with a virtual clock, so that waits of minutes or an hour,
// and the wrap of the counter, run in milliseconds of real time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {

// Milliseconds since an arbitrary start; wraps after about 49.7 days.
// Compare ticks by unsigned difference (now - start), never by "<".
uint32_t TickCount();
// Blocks the calling thread for `ms` milliseconds (of the virtual clock when
// one is installed: the sleeper returns once the clock has been advanced).
void SleepMs(uint32_t ms);
// How long one wait of a system call (poll) may last before a caller that
// waits for a tick deadline looks at the clock again: the whole `remaining_ms`
// on the real clock, a few milliseconds while a virtual clock is installed
// (the virtual time moves without waking anyone).
int PollSliceMs(uint32_t remaining_ms);

// True while a VirtualClock is installed (a wait on a socket must then
// look at the clock now and then: no real time passes for it).
bool VirtualClockInstalled();

// Test hook. While installed, TickCount returns the virtual time, which moves
// only through Advance (or Set), and SleepMs waits for virtual time.
//
// Rules for sleepers, so that no test hangs on a clock nobody moves:
//  - A sleeper wakes once the virtual time has passed its deadline
//    (Advance, Set forward, or AdvanceToNextDeadline).
//  - When threads sleep and nobody moves the clock for auto_advance_ms of
//    real time (default 1000), the clock jumps by itself to the earliest
//    deadline of a sleeper, like a simulator with nothing left to do. A test
//    that must keep sleepers asleep longer calls set_auto_advance_ms(0).
//  - Destroying the clock wakes every sleeper at once.
// Only one VirtualClock may be installed at a time.
class VirtualClock {
 public:
  explicit VirtualClock(uint32_t start_ticks = 0);
  ~VirtualClock();  // back to the real clock; wakes every sleeper
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  void Advance(uint32_t ms);
  // Moves the tick count to `ticks`; the clock moves forward by the
  // (wrapping) distance from now, so Set never sends sleepers back in time.
  void Set(uint32_t ticks);
  uint32_t Now() const;

  // Number of threads now blocked in SleepMs on this clock.
  size_t Sleepers() const;
  // Waits, at most real_timeout_ms of real time, until at least `count`
  // threads sleep on this clock. Returns whether they do.
  bool WaitForSleepers(size_t count, uint32_t real_timeout_ms);
  // Advances to the earliest deadline of a sleeper (waking it). Returns
  // false, without moving the clock, when nobody sleeps.
  bool AdvanceToNextDeadline();
  // Real-time grace before the clock moves by itself; 0 turns that off.
  void set_auto_advance_ms(uint32_t ms);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform
