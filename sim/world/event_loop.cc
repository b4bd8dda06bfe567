/*
 * Runs handlers, timers and deferred work on the one thread that calls Run. Each turn arms the
 * timerfd for the earliest deadline, sleeps in epoll_wait, hands ready descriptors to their
 * handlers, then runs due timers and last the deferred functions. Init must succeed before Add or
 * Run. Apart from Stop, nothing here is locked, so the other calls belong to the loop thread.
 */
#include "sim/world/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mailsim {
namespace {

// Descriptor 7 with generation 3 packs to 0x0000000300000007; Run splits it again. Generation 0 is
// left to the wake and timer descriptors.
uint64_t Pack(int fd, uint32_t generation) {
  return (static_cast<uint64_t>(generation) << 32) | static_cast<uint32_t>(fd);
}

}  // namespace

EventLoop::~EventLoop() {
  if (epoll_fd_ >= 0) close(epoll_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
  if (timer_fd_ >= 0) close(timer_fd_);
}

bool EventLoop::Init(std::string* error) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0) {
    if (error) *error = std::string("event loop: ") + std::strerror(errno);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = Pack(wake_fd_, 0);
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  ev.data.u64 = Pack(timer_fd_, 0);
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &ev);
  return true;
}

bool EventLoop::Add(int fd, uint32_t events, IoHandler* handler) {
  uint32_t generation = next_generation_++;
  // Skips 0 when the counter wraps.
  if (next_generation_ == 0) next_generation_ = 1;
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = Pack(fd, generation);
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return false;
  handlers_[fd] = Entry{handler, generation};
  return true;
}

bool EventLoop::Modify(int fd, uint32_t events, IoHandler* handler) {
  auto it = handlers_.find(fd);
  if (it == handlers_.end()) return false;
  it->second.handler = handler;
  epoll_event ev{};
  ev.events = events;
  // The generation stays the same, so events already fetched in this batch still pass the check in
  // Run and reach the new handler.
  ev.data.u64 = Pack(fd, it->second.generation);
  return epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void EventLoop::Remove(int fd) {
  // Call this before closing the descriptor. Events for it later in the batch find no entry and
  // are dropped.
  if (handlers_.erase(fd)) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::At(Clock::time_point deadline, std::function<void()> fn) {
  // The sequence number makes equal deadlines run in the order they were added.
  timers_.push(Timer{deadline, timer_seq_++, std::move(fn)});
}

void EventLoop::Defer(std::function<void()> fn) {
  deferred_.push_back(std::move(fn));
}

void EventLoop::Stop() {
  // The flag is set before the write, so the woken loop sees it.
  stop_.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter still wakes the loop
}

void EventLoop::RunDueTimers() {
  Clock::time_point now = Clock::now();
  while (!timers_.empty() && timers_.top().deadline <= now &&
         !stop_.load(std::memory_order_acquire)) {
    // Moved out and popped before the call, because fn may push timers and reorder the heap. The
    // order depends only on deadline and seq, so emptying fn does not disturb it.
    std::function<void()> fn = std::move(const_cast<Timer&>(timers_.top()).fn);
    timers_.pop();
    fn();
  }
}

void EventLoop::ArmTimer() {
  Clock::time_point want = timers_.empty() ? Clock::time_point::max() : timers_.top().deadline;
  if (want == armed_for_) return;
  armed_for_ = want;
  itimerspec spec{};
  if (want != Clock::time_point::max()) {
    // steady_clock is CLOCK_MONOTONIC on Linux, so its epoch is the timer's.
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(want.time_since_epoch()).count();
    // An all-zero it_value would disarm the timer. 2500000000 ns splits into 2 s and 500000000 ns.
    if (ns <= 0) ns = 1;
    spec.it_value.tv_sec = ns / 1000000000;
    spec.it_value.tv_nsec = ns % 1000000000;
  }
  timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr);
}

void EventLoop::Run() {
  constexpr int kBatch = 256;
  epoll_event events[kBatch];
  while (!stop_.load(std::memory_order_acquire)) {
    ArmTimer();
    int n = epoll_wait(epoll_fd_, events, kBatch, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n && !stop_.load(std::memory_order_acquire); ++i) {
      int fd = static_cast<int>(events[i].data.u64 & 0xFFFFFFFFu);
      uint32_t generation = static_cast<uint32_t>(events[i].data.u64 >> 32);
      if (fd == wake_fd_) continue;
      if (fd == timer_fd_) {
        uint64_t expirations;
        ssize_t r = read(timer_fd_, &expirations, sizeof expirations);
        (void)r;
        armed_for_ = Clock::time_point::max();  // fired: re-arm for the next one
        continue;
      }
      auto it = handlers_.find(fd);
      if (it == handlers_.end() || it->second.generation != generation) continue;
      it->second.handler->OnEvents(events[i].events);
    }
    RunDueTimers();
    std::vector<std::function<void()>> deferred;
    // Swapped out first, so that a function calling Defer does not grow the vector being iterated.
    deferred.swap(deferred_);
    for (auto& fn : deferred) fn();
  }
  // Dropped timers and deferred work may own objects: release them here, on
  // the loop thread.
  while (!timers_.empty()) timers_.pop();
  std::vector<std::function<void()>> deferred;
  deferred.swap(deferred_);
  for (auto& fn : deferred) fn();
}

}  // namespace mailsim
