// Own-domain detection: the name the SMTP dialogue announces in HELO when no
// domain is configured. IsDomainName tells a dotted host name from anything
// else; DetectOwnDomain asks the configured DNS servers (PrimaryDNS, then
// SecondaryDNS) for the PTR name of a local IPv4 address and remembers the
// answers for an hour in a table of five slots.
//
// One global lock, ownDomainLock, guards the table and the one reverse-lookup
// object ptrResolver together and is held across a whole lookup, so at most
// one reverse lookup runs in the library at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "transport/client_udp_sock.h"

// 1 when `text` is a dotted host name: at least two labels; labels begin
// with a letter or digit; "-" neither begins a label, follows "-" nor stands
// before "."; "[" only as the first and "]" only as the last character.
int IsDomainName(const char* text);

// Capacity of the caller's buffer for DetectOwnDomain.
constexpr int kOwnDomainTextSize = 300;

// Writes into `out` (`out_size` characters, kOwnDomainTextSize by default)
// the host name of the IPv4 `address` (network order), or "" when none is
// known. 127.0.0.1 gives "localhost" without DNS traffic.
void DetectOwnDomain(uint32_t address, char* out, int out_size = kOwnDomainTextSize);

// A lock that may be built uninitialised: enter and leave do nothing unless
// it was initialised. Built initialised for ownDomainLock.
class SectionLock {
 public:
  explicit SectionLock(bool init = true) { Initialize(init); }
  ~SectionLock() { Destroy(); }
  SectionLock(const SectionLock&) = delete;
  SectionLock& operator=(const SectionLock&) = delete;

  // true: the lock is usable; false: it becomes a no-op lock.
  void Initialize(bool init) { initialised.store(init, std::memory_order_release); }
  void Destroy() { initialised.store(false, std::memory_order_release); }
  void Enter();
  void Leave();

  std::recursive_mutex section;
  std::atomic<bool> initialised{false};
};

// Result codes of the reverse lookup steps.
enum PtrResult {
  kPtrFound = 0,         // a name was written to the output
  kPtrNoSocket = 1,      // the socket could not be created
  kPtrNoReply = 2,       // no reply after five sends
  kPtrCorrupt = 3,       // short reply, wrong identifier, question overruns
  kPtrNoAnswer = 4,      // no answer record of an accepted type with a name
  kPtrNetwork = 5,       // destination, send or receive failed
  kPtrShuttingDown = 6,  // the library is being unloaded
  kPtrBadRequest = 7,    // empty server text, RCODE not 0, or unbuildable name
};

class PtrResolver {
 public:
  static constexpr uint16_t kInitialQueryId = 599;
  static constexpr int kMaxSends = 5;
  static constexpr int kWaitRounds = 20;   // per send, of ten 100 ms steps
  static constexpr int kAttemptsPerServer = 2;

  PtrResolver();
  ~PtrResolver();  // shutting_down := 1, shut the socket

  // `primary`, then `secondary` when that gave no name and is not empty.
  // `out` holds kOwnDomainTextSize characters.
  int LookupName(uint32_t address, const char* primary, const char* secondary, char* out);
  // Up to two attempts against one server.
  int QueryServer(uint32_t address, const char* server, char* out);
  // One reverse query exchange of up to five sends.
  int QueryOnce(uint32_t address, const char* server, char* out);

  std::atomic<int> shutting_down;
  ClientUDPSock udp;
  uint16_t query_id;
};

// One slot of the own-domain table.
struct OwnDomainSlot {
  uint32_t ip;     // network order; 0 = never used
  uint32_t stamp;  // tick count when stored
  char name[200];  // "" = never stored
};

constexpr int kOwnDomainSlots = 5;
// An answer is kept this long (on the wrapping 32-bit tick count).
constexpr uint32_t kOwnDomainLifetimeMs = 3600000;

extern SectionLock ownDomainLock;
extern PtrResolver ptrResolver;
// Guarded by ownDomainLock.
extern OwnDomainSlot ownDomainCache[kOwnDomainSlots];
