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
    const int slice = remaining < static_cast<uint32_t>(kPollSliceMs)
                          ? static_cast<int>(remaining)
                          : kPollSliceMs;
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
    bool readable = false;
    for (int round = 0; round < rounds && !readable; ++round) {
      if (udp->IsReadable()) {
        readable = true;
        break;
      }
      for (int step = 0; step < kStepsPerRound; ++step) {
        const uint32_t offset = static_cast<uint32_t>(round * kStepsPerRound + step + 1) * kWaitStepMs;
        if (WaitReadableUntil(udp, sent_at, offset, stop)) {
          readable = true;
          break;
        }
        if (Stopped(stop)) return WaitOutcome::kStopped;
      }
    }
    if (Stopped(stop)) return WaitOutcome::kStopped;
    if (readable || udp->IsReadable()) return WaitOutcome::kDatagram;
    if (hooks.after_timeout) hooks.after_timeout(hooks.ctx);
    ++unanswered;
  }
  return udp->IsReadable() ? WaitOutcome::kDatagram : WaitOutcome::kNoReply;
}
