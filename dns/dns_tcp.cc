/*
 * Runs one DNS query over a fresh TCP connection and closes it on every way out once connected.
 * TcpDnsExchange records the route, connects, sends the framed query, then calls ReadExactly
 * twice: for the two length bytes and for the message they announce. Both reads draw on one time
 * budget.
 */
#include "dns/dns_tcp.h"

#include <poll.h>

#include "orblib/settings.h"
#include "transport/client_tcp_sock.h"

namespace {

constexpr int kStepMs = 100;

// Reads exactly `n` bytes into `out`, polling in steps so that a stop or the
// wait's end is seen. False (with `*outcome`) when it cannot.
bool ReadExactly(ClientTCPSock* tcp, uint8_t* out, size_t n, const std::atomic<int>* stop,
                 uint32_t* left_ms, TcpDnsOutcome* outcome) {
  size_t have = 0;
  while (have < n) {
    if (stop != nullptr && stop->load(std::memory_order_acquire) != 0) {
      *outcome = TcpDnsOutcome::kStopped;
      return false;
    }
    // Stream and descriptor are fetched anew on each pass, so a socket shut between two steps is
    // noticed here.
    TCPSock* stream = tcp->active.load(std::memory_order_acquire);
    const int fd = tcp->GetSocket();
    if (stream == nullptr || fd < 0) {
      *outcome = TcpDnsOutcome::kFailed;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kStepMs);
    if (ready == 0) {
      // Only steps without data are charged. With 300 ms left, two quiet steps leave 100 and the
      // third ends the wait. Testing before subtracting keeps the unsigned count from wrapping.
      if (*left_ms <= static_cast<uint32_t>(kStepMs)) {
        *outcome = TcpDnsOutcome::kNoReply;
        return false;
      }
      *left_ms -= kStepMs;
      continue;
    }
    // TCP may deliver any part of the message, so each receive asks only for the bytes still
    // missing.
    const int got = stream->Receive(static_cast<int>(n - have), reinterpret_cast<char*>(out + have));
    if (got <= 0) {
      *outcome = TcpDnsOutcome::kFailed;
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

TcpDnsOutcome TcpDnsExchange(ClientTCPSock* tcp, const CM_settings& s, const char* server,
                             uint16_t default_port, const uint8_t* query, int query_len,
                             const std::atomic<int>* stop, uint32_t wait_ms,
                             std::vector<uint8_t>* reply) {
  reply->clear();
  // The caller's object may hold an earlier connection; it is shut before the route is recorded,
  // and the route is recorded before connecting.
  tcp->Shutdown();
  if (s.UseSocks5 != 0 && s.UseMapping == 0) {
    const bool auth = s.Socks5Auth != 0;
    tcp->Initialize(s.Socks5Addr, static_cast<uint16_t>(s.Socks5Port & 0xFFFF), auth ? s.Socks5Login : nullptr,
                    auth ? s.Socks5Password : nullptr);
  } else {
    tcp->Initialize(nullptr, 0, nullptr, nullptr);
  }
  if (stop != nullptr && stop->load(std::memory_order_acquire) != 0) return TcpDnsOutcome::kStopped;
  if (tcp->CreateSocket(server, default_port, 0) != 0) return TcpDnsOutcome::kFailed;

  std::vector<char> framed(static_cast<size_t>(query_len) + 2);
  // The length goes high byte first: a 300-byte query (0x012C) starts with 0x01, 0x2C. Prefix and
  // query leave in a single send.
  framed[0] = static_cast<char>((query_len >> 8) & 0xFF);
  framed[1] = static_cast<char>(query_len & 0xFF);
  for (int i = 0; i < query_len; ++i) framed[static_cast<size_t>(i) + 2] = static_cast<char>(query[i]);
  TCPSock* stream = tcp->active.load(std::memory_order_acquire);
  if (stream == nullptr || stream->Send(static_cast<int>(framed.size()), framed.data()) !=
                               static_cast<int>(framed.size())) {
    tcp->Shutdown();
    return TcpDnsOutcome::kFailed;
  }

  uint32_t left_ms = wait_ms;
  TcpDnsOutcome outcome = TcpDnsOutcome::kReply;
  uint8_t length[2];
  if (!ReadExactly(tcp, length, 2, stop, &left_ms, &outcome)) {
    tcp->Shutdown();
    return outcome;
  }
  // Bytes 0x02, 0x10 give 528. Two bytes cap the allocation at 65535.
  const size_t n = (static_cast<size_t>(length[0]) << 8) | length[1];
  reply->resize(n);
  // A length of 0 skips the read and returns kReply with an empty `reply`. On failure the partly
  // filled buffer is cleared, so no half message reaches the caller.
  if (n > 0 && !ReadExactly(tcp, reply->data(), n, stop, &left_ms, &outcome)) {
    tcp->Shutdown();
    reply->clear();
    return outcome;
  }
  tcp->Shutdown();
  return TcpDnsOutcome::kReply;
}
