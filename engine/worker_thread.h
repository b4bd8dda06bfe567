// WorkerThread: the thread of one check, started detached with a stack of
// its own size instead of the process default (8 MiB under the usual
// RLIMIT_STACK). With a thousand checks at once, default stacks are too big
// for the C library's cache of freed stacks, so every start maps a fresh
// stack and every end unmaps one; those map changes serialise on the
// process's address-space lock and flush the TLB of every core running one
// of its threads. A worker needs well under 64 KiB, so a small stack keeps
// starts and ends cheap and the resident memory of a check small.
//
// It mirrors the part of std::thread the engine uses: joinable() is true
// from a successful Start until detach(). The thread itself is detached from
// the start, since no one ever joins a worker. Every worker is counted while
// it runs (worker_count.h), so that the library's global objects are not
// taken down under a worker that is still finishing when the process exits.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <new>

#include "engine/worker_count.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ORBLIB_WORKER_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORBLIB_WORKER_SANITIZED 1
#endif

class WorkerThread {
 public:
#if defined(ORBLIB_WORKER_SANITIZED)
  static constexpr size_t kStackSize = 1024 * 1024;  // sanitizers widen every frame
#else
  static constexpr size_t kStackSize = 256 * 1024;
#endif

  WorkerThread() = default;
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs fn(arg) on a new thread. False when no thread could be made.
  template <typename T>
  bool Start(void (*fn)(T*), T* arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, kStackSize);
    auto* start = new (std::nothrow) Start_<T>{fn, arg};
    pthread_t id;
    WorkerCountEnter();
    bool ok = start != nullptr && pthread_create(&id, &attr, &Start_<T>::Run, start) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) {
      delete start;
      WorkerCountLeave();
    }
    held_ = ok;
    return ok;
  }
  bool joinable() const { return held_; }
  void detach() { held_ = false; }

 private:
  template <typename T>
  struct Start_ {
    void (*fn)(T*);
    T* arg;
    static void* Run(void* p) {
      Start_ s = *static_cast<Start_*>(p);
      delete static_cast<Start_*>(p);
      s.fn(s.arg);
      WorkerCountLeave();
      return nullptr;
    }
  };
  bool held_ = false;
};
