// Helpers shared by the transport tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "frame/messages.h"

namespace transport_test {

// The catalogue text of message `id`.
inline std::string Message(uint32_t id) {
  char buf[300] = {};
  LoadMessage(id, buf, sizeof buf);
  return buf;
}

// A loopback port on which nothing listens (bound once, then released); of
// SOCK_DGRAM, one where the kernel answers a datagram with ICMP port
// unreachable.
inline uint16_t ClosedPort(int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

inline uint32_t Loopback(int last = 1) { return htonl(0x7F000000u | static_cast<uint32_t>(last)); }

// True when the future is ready within `ms`: a call that should return
// promptly but hangs fails the test instead of blocking it silently.
template <typename T>
bool Finishes(std::future<T>& fut, int ms = 5000) {
  return fut.wait_for(std::chrono::milliseconds(ms)) == std::future_status::ready;
}

}  // namespace transport_test
