// The send-and-wait loop shared by the resolver and the reverse lookup.
//
// A query is sent up to `max_sends` times; after each send the loop waits
// `rounds` rounds of ten 100 ms steps for a datagram from the server, in one
// sleep that ends as soon as the socket is readable, so a reply is read
// within milliseconds of its arrival, and a stop (which shuts the socket,
// waking the wait) is seen at once. A check waiting on a server that never
// answers costs no CPU.
//
// The steps run on the library's clock (platform::TickCount), so under a
// test's virtual clock a 12-second wait passes as soon as the test advances
// the clock. Under a virtual clock the socket is polled in slices of at most
// kPollSliceMs of real time, after which the deadline is checked again; the
// deadline is counted from the send.
#pragma once

#include <atomic>
#include <cstdint>

class ClientUDPSock;

enum class WaitOutcome {
  kDatagram,    // a datagram from the server is waiting
  kNoReply,     // every send went unanswered
  kSendFailed,  // a send sent nothing
  kStopped,     // the stop flag was set
};

struct WaitHooks {
  void* ctx = nullptr;
  void (*after_send)(void* ctx) = nullptr;     // one call per send
  void (*after_timeout)(void* ctx) = nullptr;  // one call per unanswered send
};

constexpr uint32_t kWaitStepMs = 100;
constexpr int kStepsPerRound = 10;
constexpr int kPollSliceMs = 10;       // under a virtual clock
constexpr uint32_t kRealSliceMs = 1000;  // on the real clock: the stop flag's check

WaitOutcome SendAndWait(ClientUDPSock* udp, const uint8_t* query, int length, int max_sends,
                        int rounds, const std::atomic<int>* stop, const WaitHooks& hooks);

// SendAndWait, then the receive of the server's datagram into `reply`
// (`capacity` bytes). A datagram whose identifier (its first two bytes) is
// not the query's answers no query of this exchange (a late reply to an
// earlier one, or a forgery): it is dropped and the wait goes on within the
// sends left, as for a stranger's datagram, at most kMaxForeignReplies
// times (the next one is handed out, for the caller to find corrupt). On
// kDatagram `*got` holds the receive's result (0 or less: it failed).
WaitOutcome SendAndReceive(ClientUDPSock* udp, const uint8_t* query, int length, int max_sends,
                           int rounds, const std::atomic<int>* stop, const WaitHooks& hooks,
                           uint8_t* reply, int capacity, int* got);
constexpr int kMaxForeignReplies = 1000;

// Waits until `udp` has a datagram from the server (1), or the clock is
// `offset_ms` past `start` or the stop flag is set (0).
int WaitReadableUntil(ClientUDPSock* udp, uint32_t start, uint32_t offset_ms,
                      const std::atomic<int>* stop);
