// The time limits of the dialogue's steps (SetSmtpTimeouts).
#include <atomic>

#include "orblib/extensions.h"

namespace {

// A connect gets the usual span of a client's SYN retries (1+2+4+8 s and
// the wait after them); the greeting and each reply get a minute, a fifth
// of what RFC 5321 section 4.5.3.2 allows a server, so that a bulk run is
// not held for minutes by one silent exchanger.
constexpr int kDefaultConnectMs = 30000;
constexpr int kDefaultGreetingMs = 60000;
constexpr int kDefaultCommandMs = 60000;
constexpr int kLongestMs = 3600000;

std::atomic<int> connect_ms{kDefaultConnectMs};
std::atomic<int> greeting_ms{kDefaultGreetingMs};
std::atomic<int> command_ms{kDefaultCommandMs};

void Store(std::atomic<int>& limit, int ms) {
  if (ms >= 1 && ms <= kLongestMs) limit.store(ms, std::memory_order_relaxed);
}

}  // namespace

void SetSmtpTimeouts(int connect, int greeting, int command) {
  Store(connect_ms, connect);
  Store(greeting_ms, greeting);
  Store(command_ms, command);
}

void GetSmtpTimeouts(int* connect, int* greeting, int* command) {
  if (connect != nullptr) *connect = connect_ms.load(std::memory_order_relaxed);
  if (greeting != nullptr) *greeting = greeting_ms.load(std::memory_order_relaxed);
  if (command != nullptr) *command = command_ms.load(std::memory_order_relaxed);
}
