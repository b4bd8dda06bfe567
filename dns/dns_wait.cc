#include "dns/dns_wait.h"

#include <poll.h>

#include "platform/clock.h"
#include "transport/client_udp_sock.h"

namespace {

bool Stopped(const std::atomic<int>* stop) {
  return stop != nullptr && stop->load(std::memory_order_acquire) != 0;
}

}  // namespace

int WaitReadableUntil(ClientUDPSock* udp, uint32_t start, uint32_t offset_ms,
                      const std::atomic<int>* stop) {
  for (;;) {
    if (Stopped(stop)) return 0;
    const uint32_t elapsed = platform::TickCount() - start;
    if (elapsed >= offset_ms) return 0;
    const uint32_t remaining = offset_ms - elapsed;
    // On the real clock the wait sleeps until the deadline or the socket (a
    // stop shuts the socket, which wakes it); the stop flag is looked at
    // once a second all the same. A virtual clock moves without real time
    // passing, so under one the deadline is looked at every slice.
    const uint32_t cap = platform::VirtualClockInstalled() ? static_cast<uint32_t>(kPollSliceMs) : kRealSliceMs;
    const int slice = static_cast<int>(remaining < cap ? remaining : cap);
    // A snapshot of the descriptor: poll only watches it, every read goes
    // through the socket object, so a descriptor closed by a stop meanwhile
    // costs at most one slice.
    const int fd = udp->datagram.GetHandle();
    if (fd < 0) return udp->IsReadable();
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, slice);
    if (r <= 0) continue;
    // IsReadable drops a datagram from anyone but the server and reports
    // whether one from the server is waiting; an error or a shut socket
    // counts as readable, so that the receive reports it.
    if (udp->IsReadable()) return 1;
    if (p.revents & (POLLNVAL | POLLERR | POLLHUP)) return 1;
  }
}

namespace {

// The sends of one exchange, counted so that a wait broken by a reply to
// another query goes on within what the exchange has left.
struct CountedSends {
  const WaitHooks* caller;
  int count;
  uint32_t last_at;  // tick of the last send
};

void CountSend(void* ctx) {
  auto* sends = static_cast<CountedSends*>(ctx);
  ++sends->count;
  sends->last_at = platform::TickCount();
  if (sends->caller->after_send) sends->caller->after_send(sends->caller->ctx);
}

void CountTimeout(void* ctx) {
  auto* sends = static_cast<CountedSends*>(ctx);
  if (sends->caller->after_timeout) sends->caller->after_timeout(sends->caller->ctx);
}

}  // namespace

WaitOutcome SendAndReceive(ClientUDPSock* udp, const uint8_t* query, int length, int max_sends,
                           int rounds, const std::atomic<int>* stop, const WaitHooks& hooks,
                           uint8_t* reply, int capacity, int* got) {
  CountedSends sends{&hooks, 0, 0};
  WaitHooks counted;
  counted.ctx = &sends;
  counted.after_send = CountSend;
  counted.after_timeout = CountTimeout;
  const uint32_t send_wait_ms = static_cast<uint32_t>(rounds * kStepsPerRound) * kWaitStepMs;
  *got = 0;
  for (int foreign = 0;; ++foreign) {
    WaitOutcome waited = WaitOutcome::kDatagram;
    if (sends.count == 0) {
      waited = SendAndWait(udp, query, length, max_sends, rounds, stop, counted);
    } else if (!WaitReadableUntil(udp, sends.last_at, send_wait_ms, stop)) {
      // The rest of the last send's wait passed: the sends left go on.
      if (Stopped(stop)) return WaitOutcome::kStopped;
      CountTimeout(&sends);
      waited = sends.count < max_sends
                   ? SendAndWait(udp, query, length, max_sends - sends.count, rounds, stop, counted)
                   : WaitOutcome::kNoReply;
    }
    if (waited != WaitOutcome::kDatagram) return waited;
    if (Stopped(stop)) return WaitOutcome::kStopped;
    *got = udp->Receive(capacity, reinterpret_cast<char*>(reply));
    if (*got < 2 || length < 2 || (reply[0] == query[0] && reply[1] == query[1]) ||
        foreign >= kMaxForeignReplies) {
      return WaitOutcome::kDatagram;
    }
  }
}

WaitOutcome SendAndWait(ClientUDPSock* udp, const uint8_t* query, int length, int max_sends,
                        int rounds, const std::atomic<int>* stop, const WaitHooks& hooks) {
  int unanswered = 0;
  for (;;) {
    if (unanswered >= max_sends) break;
    if (udp->IsReadable()) return WaitOutcome::kDatagram;
    if (Stopped(stop)) return WaitOutcome::kStopped;
    if (udp->Send(length, reinterpret_cast<const char*>(query)) <= 0) {
      return WaitOutcome::kSendFailed;
    }
    if (hooks.after_send) hooks.after_send(hooks.ctx);
    const uint32_t sent_at = platform::TickCount();
    // One wait for the whole of this send's rounds: it ends at a datagram,
    // a stop or the deadline, without waking in between.
    const uint32_t wait_ms = static_cast<uint32_t>(rounds * kStepsPerRound) * kWaitStepMs;
    bool readable = rounds > 0 && (udp->IsReadable() || WaitReadableUntil(udp, sent_at, wait_ms, stop));
    if (Stopped(stop)) return WaitOutcome::kStopped;
    if (readable || udp->IsReadable()) return WaitOutcome::kDatagram;
    if (hooks.after_timeout) hooks.after_timeout(hooks.ctx);
    ++unanswered;
  }
  return udp->IsReadable() ? WaitOutcome::kDatagram : WaitOutcome::kNoReply;
}
