// The memory of a greylisting mail server: when each key (a recipient, or
// a sender and recipient pair) was first seen. Shared by every session of a
// world, on any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace mailsim {

class Greylist {
 public:
  // True when `key` was first seen at least `retry_after_ms` before `now_ms`
  // (and strictly earlier than this call: the first attempt never passes).
  // The first call for a key records it and returns false.
  bool Pass(const std::string& key, uint32_t retry_after_ms, uint64_t now_ms) {
    std::lock_guard<std::mutex> lock(mu_);
    auto [it, inserted] = first_seen_.emplace(key, now_ms);
    if (inserted) {
      if (first_seen_.size() > kMaxKeys) {  // bounded memory: start over
        first_seen_.clear();
        first_seen_.emplace(key, now_ms);
      }
      return false;
    }
    return now_ms - it->second >= retry_after_ms;
  }

 private:
  static constexpr size_t kMaxKeys = 1u << 20;
  std::mutex mu_;
  std::unordered_map<std::string, uint64_t> first_seen_;
};

}  // namespace mailsim
