// What the servers of a world have seen: sessions, commands by verb,
// replies, DNS queries. Tests assert on these (RSET and QUIT arrived, DATA
// never did); benchmarks report them. Updated from the server threads with
// relaxed atomics; a snapshot is a consistent-enough copy for both uses.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace mailsim {

enum class Verb { kHelo, kEhlo, kMail, kRcpt, kVrfy, kRset, kQuit, kNoop, kData, kOther };
constexpr int kVerbCount = 10;
const char* VerbName(Verb v);  // "HELO", ..., "OTHER"

struct CounterSnapshot {
  uint64_t sessions = 0;       // connections accepted
  uint64_t sessions_open = 0;  // connections open now
  uint64_t sessions_peak = 0;  // most connections open at once
  uint64_t replies = 0;        // SMTP replies sent (a multi-line reply counts once)
  uint64_t dns_queries = 0;    // datagrams received
  uint64_t dns_replies = 0;    // datagrams sent
  std::array<uint64_t, kVerbCount> commands{};  // command lines by verb

  uint64_t command(Verb v) const { return commands[static_cast<int>(v)]; }
};

class Counters {
 public:
  void SessionOpened() {
    sessions_.fetch_add(1, std::memory_order_relaxed);
    uint64_t open = open_.fetch_add(1, std::memory_order_relaxed) + 1;
    uint64_t peak = peak_.load(std::memory_order_relaxed);
    while (open > peak && !peak_.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
    }
  }
  void SessionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }
  void Command(Verb v) { commands_[static_cast<int>(v)].fetch_add(1, std::memory_order_relaxed); }
  void Reply() { replies_.fetch_add(1, std::memory_order_relaxed); }
  void DnsQuery() { dns_queries_.fetch_add(1, std::memory_order_relaxed); }
  void DnsReply() { dns_replies_.fetch_add(1, std::memory_order_relaxed); }

  CounterSnapshot Snapshot() const {
    CounterSnapshot s;
    s.sessions = sessions_.load(std::memory_order_relaxed);
    s.sessions_open = open_.load(std::memory_order_relaxed);
    s.sessions_peak = peak_.load(std::memory_order_relaxed);
    s.replies = replies_.load(std::memory_order_relaxed);
    s.dns_queries = dns_queries_.load(std::memory_order_relaxed);
    s.dns_replies = dns_replies_.load(std::memory_order_relaxed);
    for (int i = 0; i < kVerbCount; ++i)
      s.commands[i] = commands_[i].load(std::memory_order_relaxed);
    return s;
  }

 private:
  std::atomic<uint64_t> sessions_{0}, open_{0}, peak_{0}, replies_{0}, dns_queries_{0},
      dns_replies_{0};
  std::array<std::atomic<uint64_t>, kVerbCount> commands_{};
};

}  // namespace mailsim
