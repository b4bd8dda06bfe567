/*
 * Finds the host name of a local IPv4 address by a reverse DNS query and checks whether a text has
 * the form of a domain name. DetectOwnDomain settles the special addresses itself, then under
 * ownDomainLock searches the table and, on a miss, asks ptrResolver. There LookupName picks the
 * server, QueryServer repeats, and QueryOnce makes one exchange. An empty output text, not the
 * result code, tells DetectOwnDomain that no name was found. Raising shutting_down makes the
 * lookup give up at its next check.
 */
#include "dns/own_domain.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "dns/dns_codec.h"
#include "dns/dns_random.h"
#include "dns/dns_route.h"
#include "dns/dns_text.h"
#include "dns/dns_wait.h"
#include "frame/globals.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/init_order.h"

__attribute__((init_priority(ORBLIB_INIT_OWN_DOMAIN_LOCK))) SectionLock ownDomainLock(true);
__attribute__((init_priority(ORBLIB_INIT_OWN_DOMAIN_RESOLVER))) PtrResolver ptrResolver;
OwnDomainSlot ownDomainCache[kOwnDomainSlots];

namespace {

bool IsLetterOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Releases the lock on each early return of DetectOwnDomain and when an exception passes through.
class SectionHold {
 public:
  explicit SectionHold(SectionLock& lock) : lock_(lock) { lock_.Enter(); }
  ~SectionHold() { lock_.Leave(); }
  SectionHold(const SectionHold&) = delete;
  SectionHold& operator=(const SectionHold&) = delete;

 private:
  SectionLock& lock_;
};

}  // namespace

// Enter and Leave each test the flag, so it must not change while the lock is held, or the mutex
// calls would not pair up.
void SectionLock::Enter() {
  if (initialised.load(std::memory_order_acquire)) section.lock();
}

void SectionLock::Leave() {
  if (initialised.load(std::memory_order_acquire)) section.unlock();
}

int IsDomainName(const char* text) {
  if (text == nullptr || text[0] == '\0') return 0;
  bool label_start = true;
  bool after_alnum = false;
  int dots = 0;
  for (size_t i = 0; text[i] != '\0'; ++i) {
    const char c = text[i];
    if (label_start) {
      if (!IsLetterOrDigit(c) && !(c == '[' && i == 0)) return 0;
      after_alnum = true;
      label_start = false;
      continue;
    }
    if (c == '-') {
      if (!after_alnum) return 0;
      after_alnum = false;
    } else if (c == '.') {
      if (!after_alnum) return 0;
      after_alnum = false;
      label_start = true;
      ++dots;
    } else if (IsLetterOrDigit(c)) {
      after_alnum = true;
    } else if (c == ']') {
      if (!after_alnum || text[i + 1] != '\0') return 0;
    } else {
      return 0;
    }
  }
  // `label_start` still set here means the text ended in a dot: "example.com." is refused, as is
  // "localhost" for having no dot.
  return (dots == 0 || label_start) ? 0 : 1;
}

PtrResolver::PtrResolver() : shutting_down(0), query_id(kInitialQueryId) {}

PtrResolver::~PtrResolver() {
  // The flag is raised before the socket is shut, so a wait woken by the shutdown already sees the
  // stop.
  shutting_down.store(1, std::memory_order_release);
  udp.Shutdown();
}

int PtrResolver::LookupName(uint32_t address, const char* primary, const char* secondary,
                            char* out) {
  // QueryServer loops only while `out` is empty, so it must be cleared before the first call.
  out[0] = '\0';
  query_id = static_cast<uint16_t>(query_id + (platform::TickCount() & 0xFFF));
  int r = QueryServer(address, primary, out);
  if (shutting_down.load(std::memory_order_acquire)) return kPtrShuttingDown;
  // The secondary is asked after any outcome without a name, an answer of "no such record"
  // included; the code returned is then the secondary's.
  if (out[0] != '\0' || secondary == nullptr || secondary[0] == '\0') return r;
  r = QueryServer(address, secondary, out);
  if (shutting_down.load(std::memory_order_acquire)) return kPtrShuttingDown;
  return r;
}

int PtrResolver::QueryServer(uint32_t address, const char* server, char* out) {
  if (server == nullptr || server[0] == '\0') return kPtrBadRequest;
  int r = kPtrBadRequest;
  // A silent server is costly: 5 sends of 20 s each make 100 s per attempt, about 200 s for both,
  // with ownDomainLock held when DetectOwnDomain is the caller.
  for (int attempt = 0; attempt < kAttemptsPerServer && out[0] == '\0'; ++attempt) {
    udp.Shutdown();
    r = QueryOnce(address, server, out);
    if (shutting_down.load(std::memory_order_acquire)) return kPtrShuttingDown;
  }
  return r;
}

int PtrResolver::QueryOnce(uint32_t address, const char* server, char* out) {
  auto down = [this] { return shutting_down.load(std::memory_order_acquire) != 0; };
  // An unpredictable identifier for every exchange (RFC 5452).
  query_id = RandomQueryId();
  if (down()) return kPtrShuttingDown;

  RecordDnsRoute(udp, settings);
  if (down()) return kPtrShuttingDown;

  // The port has to be set before CreateSocket, whose result 0 means failure here.
  udp.first_local_port = RandomEphemeralPort();
  if (udp.CreateSocket(server) == 0) return kPtrNoSocket;
  if (down()) return kPtrShuttingDown;
  if (!udp.SetDestination(server, 53)) {
    udp.Shutdown();
    return kPtrNetwork;
  }
  if (down()) return kPtrShuttingDown;

  const uint8_t* octets = reinterpret_cast<const uint8_t*>(&address);
  char name[64];
  platform::FormatText(name, sizeof name, "%i.%i.%i.%i.in-addr.arpa", octets[3], octets[2],
                       octets[1], octets[0]);
  uint8_t query[dns::kMaxQuerySize];
  const int query_len = BuildQuery(query_id, name, dns::kTypePtr, query, sizeof query);
  if (query_len == 0) {
    udp.Shutdown();
    return kPtrBadRequest;
  }
  if (down()) return kPtrShuttingDown;

  // Replies with another identifier are dropped on the way (dns_wait.h).
  uint8_t reply[dns::kMaxReplySize];
  int got = 0;
  const WaitOutcome waited = SendAndReceive(&udp, query, query_len, kMaxSends, kWaitRounds,
                                            &shutting_down, WaitHooks(), reply, sizeof reply, &got);
  if (waited == WaitOutcome::kStopped || down()) return kPtrShuttingDown;
  if (waited == WaitOutcome::kSendFailed) {
    udp.Shutdown();
    return kPtrNetwork;
  }
  if (waited == WaitOutcome::kNoReply) {
    udp.Shutdown();
    return kPtrNoReply;
  }
  if (got <= 0) {
    udp.Shutdown();
    return kPtrNetwork;
  }
  udp.Shutdown();

  DnsReply parsed;
  switch (ParseReply(reply, got, query_id, ReplyKind::kReverse, &parsed)) {
    case ReplyOutcome::kCorrupt:
      return kPtrCorrupt;
    case ReplyOutcome::kServerError:
      return kPtrBadRequest;
    case ReplyOutcome::kNoAnswers:
      return kPtrNoAnswer;
    case ReplyOutcome::kAnswers:
      break;
  }
  if (down()) return kPtrShuttingDown;
  if (parsed.entries.empty()) return kPtrNoAnswer;
  // Only the first name counts. A name too long for the caller's buffer is
  // not announced cut short (it would name another host): no answer.
  const std::string& first = parsed.entries.front().host;
  // 299 characters still fit with their NUL; 300 do not.
  if (first.size() >= static_cast<size_t>(kOwnDomainTextSize)) return kPtrNoAnswer;
  dns::CopyText(out, kOwnDomainTextSize, first.c_str());
  return kPtrFound;
}

void DetectOwnDomain(uint32_t address, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return;
  out[0] = '\0';
  if (address == htonl(0x7F000001u)) {
    dns::CopyText(out, static_cast<size_t>(out_size), "localhost");
    return;
  }
  // Neither value is a host's address, and 0 also marks an unused slot, so it must never be
  // stored.
  if (address == 0 || address == 0xFFFFFFFFu) return;

  // A slot holds an answer when its name is not empty; its stamp may be any
  // tick, 0 included (the counter passes 0 at every wrap).
  SectionHold hold(ownDomainLock);
  // Read after the lock is taken: a tick from before the wait could be older than a stamp another
  // thread just stored, and the unsigned age would wrap to a huge value.
  const uint32_t now = platform::TickCount();
  for (const OwnDomainSlot& slot : ownDomainCache) {
    // Unsigned subtraction survives the wrap: stamp 0xFFFFFF00 and now 0x100 give an age of 512
    // ms.
    if (slot.name[0] != '\0' && slot.ip == address && now - slot.stamp < kOwnDomainLifetimeMs) {
      dns::CopyText(out, static_cast<size_t>(out_size), slot.name);
      return;
    }
  }

  char found[kOwnDomainTextSize] = "";
  try {
    ptrResolver.LookupName(address, settings.PrimaryDNS, settings.SecondaryDNS, found);
  } catch (const std::bad_alloc&) {
    found[0] = '\0';
  }
  // Failures are not remembered, so the next call asks the servers again.
  if (found[0] == '\0') return;
  // Never hand out a cut name: a caller's buffer too small gets nothing.
  if (strlen(found) >= static_cast<size_t>(out_size)) return;
  dns::CopyText(out, static_cast<size_t>(out_size), found);
  // A name longer than a slot holds is used but not remembered.
  if (strlen(found) >= sizeof ownDomainCache[0].name) return;

  // Slots are tried in order: the same address, so that it never takes two slots, then an expired
  // one, then an unused one. With five live answers for other addresses, slot 0 is overwritten.
  int chosen = -1;
  for (int i = 0; i < kOwnDomainSlots && chosen < 0; ++i) {
    if (ownDomainCache[i].ip == address) chosen = i;
  }
  for (int i = 0; i < kOwnDomainSlots && chosen < 0; ++i) {
    const OwnDomainSlot& slot = ownDomainCache[i];
    if (slot.name[0] != '\0' && now - slot.stamp >= kOwnDomainLifetimeMs) chosen = i;
  }
  for (int i = 0; i < kOwnDomainSlots && chosen < 0; ++i) {
    if (ownDomainCache[i].ip == 0) chosen = i;
  }
  if (chosen < 0) chosen = 0;
  OwnDomainSlot& slot = ownDomainCache[chosen];
  dns::CopyText(slot.name, sizeof slot.name, found);
  slot.ip = address;
  // The lookup may have taken minutes, so the lifetime counts from a fresh tick, not from `now`.
  slot.stamp = platform::TickCount();
}
