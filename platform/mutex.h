// Mutexes the thread-safety analysis can see (platform/thread_annotations.h):
// thin wrappers of the standard ones, and their scoped lock.
//
//   platform::Mutex mu;
//   int count GUARDED_BY(mu);
//   void Add() { platform::MutexLock lock(&mu); ++count; }
//
// A condition variable waits on a Mutex through condition_variable_any,
// which takes the Mutex itself: call Wait*(cv, ...) while holding it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds it (where a callback's contract says so).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

  // Waits on `cv` (released while waiting, held again on return).
  template <typename Predicate>
  void Wait(std::condition_variable_any& cv, Predicate ready) REQUIRES(this) {
    cv.wait(mu_, ready);
  }
  void Wait(std::condition_variable_any& cv) REQUIRES(this) { cv.wait(mu_); }
  template <typename Rep, typename Period, typename Predicate>
  bool WaitFor(std::condition_variable_any& cv, std::chrono::duration<Rep, Period> timeout,
               Predicate ready) REQUIRES(this) {
    return cv.wait_for(mu_, timeout, ready);
  }
  template <typename Rep, typename Period>
  void WaitFor(std::condition_variable_any& cv, std::chrono::duration<Rep, Period> timeout)
      REQUIRES(this) {
    cv.wait_for(mu_, timeout);
  }

 private:
  std::mutex mu_;
};

// A mutex the holding thread may take again (the engine's notifications
// re-enter it).
class CAPABILITY("mutex") RecursiveMutex {
 public:
  RecursiveMutex() = default;
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  std::recursive_mutex mu_;
};

// Holds a Mutex or RecursiveMutex for its scope.
template <typename M>
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M* mu) ACQUIRE(mu) : mu_(mu) { mu_->lock(); }
  ~Lock() RELEASE() { mu_->unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  M* const mu_;
};

using MutexLock = Lock<Mutex>;
using RecursiveMutexLock = Lock<RecursiveMutex>;

}  // namespace platform
