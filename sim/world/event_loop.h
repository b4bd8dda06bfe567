// A small epoll event loop for one thread: descriptors with a handler,
// one-shot timers on a deadline heap (a timerfd armed to the earliest, so
// a latency is kept to well under a millisecond), and a prompt stop from
// any thread through an eventfd.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

namespace mailsim {

class IoHandler {
 public:
  virtual ~IoHandler() = default;
  virtual void OnEvents(uint32_t events) = 0;  // epoll event bits
};

class EventLoop {
 public:
  using Clock = std::chrono::steady_clock;

  EventLoop() = default;
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  bool Init(std::string* error);

  // Loop thread only (or before Run). A handler may Remove itself, or any
  // other, while it runs; the object itself must stay alive until the end
  // of the current batch, which Defer is for.
  bool Add(int fd, uint32_t events, IoHandler* handler);
  bool Modify(int fd, uint32_t events, IoHandler* handler);
  void Remove(int fd);
  void At(Clock::time_point deadline, std::function<void()> fn);
  void Defer(std::function<void()> fn);  // after the current batch of events

  // Runs until Stop. Then runs nothing more; pending timers are dropped.
  void Run();
  void Stop();  // any thread; Run returns promptly

 private:
  struct Timer {
    Clock::time_point deadline;
    uint64_t seq;
    std::function<void()> fn;
    bool operator>(const Timer& o) const {
      return deadline != o.deadline ? deadline > o.deadline : seq > o.seq;
    }
  };

  void RunDueTimers();
  void ArmTimer();

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  int timer_fd_ = -1;
  std::atomic<bool> stop_{false};
  // Registered handlers by descriptor; epoll carries the descriptor and a
  // generation, so that an event for a closed and reused number is dropped.
  struct Entry {
    IoHandler* handler;
    uint32_t generation;
  };
  std::unordered_map<int, Entry> handlers_;
  uint32_t next_generation_ = 1;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers_;
  uint64_t timer_seq_ = 0;
  Clock::time_point armed_for_ = Clock::time_point::max();
  std::vector<std::function<void()>> deferred_;
};

}  // namespace mailsim
