// Helpers of the DNS tests: catalogue texts, a log that records lines, and a
// worker run while the virtual clock is moved on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "frame/messages.h"
#include "platform/clock.h"
#include "platform/format.h"

namespace dns_test {

inline std::string Msg(uint32_t id) {
  char text[600] = "";
  LoadMessage(id, text, sizeof text);
  return text;
}

inline std::string MsgS(uint32_t id, const std::string& arg) {
  char text[1200] = "";
  platform::FormatText(text, sizeof text, Msg(id).c_str(), arg.c_str());
  return text;
}

// Collects log lines from any thread.
class LogCapture {
 public:
  static void Callback(void* ctx, int32_t code, const char* text) {
    auto* self = static_cast<LogCapture*>(ctx);
    std::lock_guard<std::mutex> hold(self->mu_);
    self->codes_.push_back(code);
    self->lines_.emplace_back(text ? text : "");
    self->cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> hold(mu_);
    return lines_;
  }
  std::vector<int32_t> codes() const {
    std::lock_guard<std::mutex> hold(mu_);
    return codes_;
  }
  // How many times `line` has been logged.
  int Count(const std::string& line) const {
    std::lock_guard<std::mutex> hold(mu_);
    int n = 0;
    for (const auto& l : lines_) n += (l == line);
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> hold(mu_);
    lines_.clear();
    codes_.clear();
  }
  // Waits until `line` has been logged `times` times.
  bool WaitFor(const std::string& line, int times, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> hold(mu_);
    return cv_.wait_for(hold, timeout, [&] {
      int n = 0;
      for (const auto& l : lines_) n += (l == line);
      return n >= times;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<int32_t> codes_;
};

// Runs `work` on its own thread; while `pump()` says so, moves the virtual
// clock on by `step_ms` every few hundred microseconds of real time. Gives up
// (returns false) after `real_limit` of real time.
template <typename T>
bool RunPumped(platform::VirtualClock& clock, std::function<T()> work, std::function<bool()> pump,
               T* result, uint32_t step_ms = 1000,
               std::chrono::milliseconds real_limit = std::chrono::milliseconds(20000)) {
  std::packaged_task<T()> task(std::move(work));
  std::future<T> done = task.get_future();
  std::thread worker(std::move(task));
  const auto give_up = std::chrono::steady_clock::now() + real_limit;
  bool finished = false;
  while (std::chrono::steady_clock::now() < give_up) {
    if (done.wait_for(std::chrono::microseconds(300)) == std::future_status::ready) {
      finished = true;
      break;
    }
    if (pump()) clock.Advance(step_ms);
  }
  if (!finished) {
    // Let a stuck worker end: keep the clock running until it does.
    while (done.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      clock.Advance(60000);
    }
  }
  worker.join();
  *result = done.get();
  return finished;
}

}  // namespace dns_test
