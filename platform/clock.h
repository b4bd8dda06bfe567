// The library's clock: a 32-bit millisecond tick count that wraps, and sleep.
//
// Tests replace it with a virtual clock, so that waits of minutes or an hour,
// and the wrap of the counter, run in milliseconds of real time.
#pragma once

#include <cstdint>

namespace platform {

// Milliseconds since an arbitrary start; wraps after about 49.7 days.
uint32_t TickCount();
// Blocks the calling thread for `ms` milliseconds (of the virtual clock when
// one is installed: the sleeper returns once the clock has been advanced).
void SleepMs(uint32_t ms);

// Test hook. While installed, TickCount returns the virtual time, which moves
// only through Advance (or Set).
class VirtualClock {
 public:
  explicit VirtualClock(uint32_t start_ticks = 0);
  ~VirtualClock();  // back to the real clock
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  void Advance(uint32_t ms);
  void Set(uint32_t ticks);
  uint32_t Now() const;
};

}  // namespace platform
