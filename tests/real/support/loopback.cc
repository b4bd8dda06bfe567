/*
 * Finds free loopback ports, probes them and can move the process into a network namespace of its
 * own. A free port is found by binding port 0, reading back the number the kernel assigned and
 * closing the socket. Nothing stays reserved, so another process may take the port before the
 * server binds it.
 */
#include "tests/real/support/loopback.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace real_servers {

namespace {

sockaddr_in Loopback(int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(static_cast<uint16_t>(port));
  return sa;
}

// Binds a socket of `type` to 127.0.0.1:port (0: any) and returns it, with
// the port it got in *bound; -1 when that fails.
int BindLoopback(int type, int port, int* bound) {
  const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = Loopback(port);
  socklen_t len = sizeof sa;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    close(fd);
    return -1;
  }
  *bound = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

int FreeTcpPort() {
  int port = 0;
  const int fd = BindLoopback(SOCK_STREAM, 0, &port);
  if (fd < 0) return 0;
  close(fd);
  return port;
}

int FreeUdpTcpPort() {
  for (int tries = 0; tries < 20; ++tries) {
    int port = 0;
    // The UDP socket stays open while TCP is tried on the same number. If UDP gets 40001 and TCP
    // 40001 is taken, both are given up and the next round asks for a new number.
    const int udp = BindLoopback(SOCK_DGRAM, 0, &port);
    if (udp < 0) continue;
    int same = 0;
    const int tcp = BindLoopback(SOCK_STREAM, port, &same);
    if (tcp >= 0) close(tcp);
    close(udp);
    if (tcp >= 0) return port;
  }
  return 0;
}

bool AcceptsTcp(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = Loopback(port);
  // The probe is a complete connection that is closed at once, so the server sees a client that
  // sends nothing.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

std::string LoopbackSpec(int port) { return "127.0.0.1:" + std::to_string(port); }

bool IsolateNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  // Zeroing the structure keeps the name terminated, as strncpy copies at most IFNAMSIZ - 1
  // characters.
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

}  // namespace real_servers
