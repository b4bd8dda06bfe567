#include "sim/scripted/blackhole_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr int kMaxFillers = 16;
// How long a filler's handshake may take before the queue counts as full
// (loopback answers a SYN in microseconds when there is room).
constexpr int kHandshakeWaitMs = 200;

sockaddr_in Address(const char* address, uint16_t port) {
  sockaddr_in sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, address, &sa.sin_addr);
  return sa;
}

}  // namespace

BlackholeListener::~BlackholeListener() { CloseAll(); }

void BlackholeListener::CloseAll() {
  for (int fd : fillers_) close(fd);
  fillers_.clear();
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

bool BlackholeListener::Start(const char* address, uint16_t port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = Address(address, port);
  socklen_t length = sizeof sa;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(listen_fd_, 0) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    CloseAll();
    return false;
  }
  port_ = ntohs(sa.sin_port);
  // Connect until one handshake does not complete: the queue is full.
  for (int i = 0; i < kMaxFillers; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
    if (errno != EINPROGRESS) break;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kHandshakeWaitMs) == 0) return true;
  }
  CloseAll();
  return false;
}

}  // namespace sim
