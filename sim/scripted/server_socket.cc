/*
 * Opens an IPv4 socket and the eventfd that goes with it, step by step; a failing step closes what
 * the earlier ones opened. The outputs are written only once everything has worked.
 */
#include "sim/scripted/server_socket.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sim {

bool OpenServerSocket(const char* address, int type, int* fd_out, int* stop_fd_out,
                      uint16_t* port_out) {
  // The port stays 0, so the kernel picks one, and getsockname below reads it back into `sa`.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) return false;
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool stream = type == SOCK_STREAM;
  if (stream) {
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      (stream && listen(fd, 64) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return false;
  }
  int stop_fd = eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    close(fd);
    return false;
  }
  *fd_out = fd;
  *stop_fd_out = stop_fd;
  *port_out = ntohs(sa.sin_port);
  return true;
}

}  // namespace sim
