// Sessions kept open between groups: after a group, a session with an
// exchanger that pipelines is parked here instead of being ended, and the
// next group for the same exchanger (any domain, any check of the process)
// takes it over with RSET instead of connect, greeting and EHLO.
//
// Bounds: a session serves at most `max_recipients` RCPT TO and lives at
// most `max_seconds`; a parked session waits at most kMaxIdleMs for its next
// group, and at most kMaxParkedPerKey wait for one exchanger. A session past
// a bound is ended with QUIT. Off (the default) unless the host turns it on
// (SetSmtpSessionReuse in orblib/extensions.h).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace smtp_reuse {

constexpr int kMaxIdleMs = 5000;
constexpr int kMaxParkedPerKey = 4;
constexpr int kMaxParked = 64;

struct ParkedSession {
  using Clock = std::chrono::steady_clock;
  // The exchanger and what the session was opened with (relay, sender,
  // greeting domain, divider): only a group that would open the same
  // session may take it.
  std::string key;
  int fd = -1;                       // the connection, owned by the pool while parked
  std::string domain;                // the greeting domain (for postmaster@domain)
  std::vector<std::string> opening;  // log lines of connect, greeting and EHLO
  int recipients = 0;                // RCPT TO asked in the session so far
  Clock::time_point opened;
  Clock::time_point parked;
};

// True while the host has turned reuse on.
bool Enabled();
int MaxRecipients();
// True when a session opened at `opened` with `recipients` asked may serve
// another group.
bool MayGoOn(const ParkedSession& s);
// Keeps `s` for the next group (the pool owns its descriptor from now on);
// false when it may not be kept (off, past a bound, too many parked): then
// the caller still owns it.
bool Park(ParkedSession&& s);
// The most recently parked session for `key` that is still within its
// bounds; false when there is none.
bool Take(const std::string& key, ParkedSession* out);
// Ends every parked session (QUIT, close).
void CloseAll();
// The host's switch (0 recipients or seconds: off, and every parked
// session ended).
void SetLimits(int max_recipients, int max_seconds);

}  // namespace smtp_reuse
