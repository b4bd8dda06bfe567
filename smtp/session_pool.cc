/*
 * Keeps open SMTP connections in one process-wide pool, so that a later group with the same key
 * can go on in one. Park and Take first sweep out sessions past their bounds, then add or remove
 * one under the pool's lock. Sessions to be ended are gathered in a local vector and get their
 * QUIT after the lock is released. No timer runs here, so an expired session stays open until the
 * next Park, Take or CloseAll.
 */
#include "smtp/session_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "orblib/extensions.h"

namespace smtp_reuse {
namespace {

std::atomic<int> max_recipients{0};
std::atomic<int> max_seconds{0};

struct Pool {
  std::mutex mu;
  std::deque<ParkedSession> parked;  // oldest first
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // outlives every worker
  return *pool;
}

// Ends a session nobody will use: QUIT without waiting for its reply.
void End(ParkedSession& s) {
  static constexpr char kQuit[] = "QUIT\r\n";
  if (s.fd < 0) return;
  // MSG_NOSIGNAL keeps a broken connection from raising SIGPIPE, and MSG_DONTWAIT keeps a full
  // send buffer from blocking the caller.
  ssize_t sent = send(s.fd, kQuit, sizeof kQuit - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)sent;  // a server that went away gets no QUIT
  close(s.fd);
  s.fd = -1;
}

bool Idle(const ParkedSession& s, ParkedSession::Clock::time_point now) {
  return now - s.parked > std::chrono::milliseconds(kMaxIdleMs);
}

// Takes the sessions past their bounds out of the pool (under its lock)
// into `out`, to be ended outside it.
void Sweep(Pool& pool, std::vector<ParkedSession>* out) {
  const auto now = ParkedSession::Clock::now();
  for (auto it = pool.parked.begin(); it != pool.parked.end();) {
    if (Idle(*it, now) || !MayGoOn(*it)) {
      // The move only copies the plain fd and ParkedSession has no closing destructor, so erasing
      // the entry leaves the connection open for End.
      out->push_back(std::move(*it));
      it = pool.parked.erase(it);
    } else {
      ++it;
    }
  }
}

void EndAll(std::vector<ParkedSession>& sessions) {
  for (ParkedSession& s : sessions) End(s);
}

}  // namespace

bool Enabled() {
  return max_recipients.load(std::memory_order_relaxed) > 0 &&
         max_seconds.load(std::memory_order_relaxed) > 0;
}

int MaxRecipients() { return max_recipients.load(std::memory_order_relaxed); }

bool MayGoOn(const ParkedSession& s) {
  // The bound is strict: with a limit of 100, a session with 99 recipients goes on and one with
  // 100 does not.
  return Enabled() && s.recipients < max_recipients.load(std::memory_order_relaxed) &&
         ParkedSession::Clock::now() - s.opened <
             std::chrono::seconds(max_seconds.load(std::memory_order_relaxed));
}

bool Park(ParkedSession&& s) {
  if (s.fd < 0 || !MayGoOn(s)) return false;
  Pool& pool = ThePool();
  std::vector<ParkedSession> ended;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    Sweep(pool, &ended);
    int same = 0;
    for (const ParkedSession& p : pool.parked) same += p.key == s.key ? 1 : 0;
    // Tested before the eviction below, so a session refused for its key pushes no other out.
    if (same < kMaxParkedPerKey) {
      if (pool.parked.size() >= static_cast<size_t>(kMaxParked)) {
        ended.push_back(std::move(pool.parked.front()));
        pool.parked.pop_front();
      }
      s.parked = ParkedSession::Clock::now();
      pool.parked.push_back(std::move(s));
      kept = true;
    }
  }
  EndAll(ended);
  return kept;
}

bool Take(const std::string& key, ParkedSession* out) {
  Pool& pool = ThePool();
  std::vector<ParkedSession> ended;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    Sweep(pool, &ended);
    for (auto it = pool.parked.rbegin(); it != pool.parked.rend(); ++it) {
      if (it->key != key) continue;
      *out = std::move(*it);
      // A reverse iterator's base() is one element further on: with [A, B] and `it` at B,
      // it.base() is end() and next(it).base() is B.
      pool.parked.erase(std::next(it).base());
      found = true;
      break;
    }
  }
  EndAll(ended);
  return found;
}

void CloseAll() {
  Pool& pool = ThePool();
  std::vector<ParkedSession> ended;
  {
    std::lock_guard<std::mutex> lock(pool.mu);
    for (ParkedSession& s : pool.parked) ended.push_back(std::move(s));
    pool.parked.clear();
  }
  EndAll(ended);
}

void SetLimits(int recipients, int seconds) {
  max_recipients.store(recipients > 0 ? recipients : 0, std::memory_order_relaxed);
  max_seconds.store(seconds > 0 ? seconds : 0, std::memory_order_relaxed);
  // Negative limits were stored as 0, so (-1, 60) also counts as off and empties the pool.
  if (!Enabled()) CloseAll();
}

}  // namespace smtp_reuse

void SetSmtpSessionReuse(int max_recipients_per_session, int max_seconds_per_session) {
  smtp_reuse::SetLimits(max_recipients_per_session, max_seconds_per_session);
}

void CloseIdleSmtpSessions() { smtp_reuse::CloseAll(); }
