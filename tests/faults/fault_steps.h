// Server behaviours of the fault scenarios, as steps of the scripted TCP
// server: replies paced byte by byte, floods without a line end; a listener
// whose connects never complete; and the process figures the tests bound
// (resident memory, threads).
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/scripted/tcp_script_server.h"

namespace faults {

// Sends `text` one byte per send, `delay` apart. The connection's stop and
// a failed send end it (false).
inline bool SendPaced(sim::ScriptConn& c, const std::string& text, std::chrono::milliseconds delay) {
  int one = 1;
  setsockopt(c.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (char b : text) {
    if (c.stopping() || !c.Send(std::string(1, b))) return false;
    std::this_thread::sleep_for(delay);  // the pace itself, not a wait for anything
  }
  return true;
}

// Sends up to `total` bytes of `pattern` repeated (by default 'x' with no
// line end), in chunks, never blocking past the server's stop (`stop_fd`) or
// the client's close. Leaves the count of bytes the kernel took in vars
// "flooded".
inline bool Flood(sim::ScriptConn& c, int stop_fd, size_t total, const std::string& pattern = "x") {
  std::string chunk;
  while (chunk.size() < 64 * 1024) chunk += pattern;
  size_t sent = 0;
  bool ok = true;
  while (sent < total) {
    pollfd p[2] = {{c.fd(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
    if (poll(p, 2, 5000) <= 0 || (p[1].revents & POLLIN) || (p[0].revents & (POLLERR | POLLHUP))) {
      ok = false;
      break;
    }
    size_t n = std::min(chunk.size(), total - sent);
    ssize_t got = send(c.fd(), chunk.data(), n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) {
      ok = false;
      break;
    }
    sent += static_cast<size_t>(got);
  }
  c.vars["flooded"] = std::to_string(sent);
  return ok;
}

// A figure of /proc/self/status ("VmRSS", "Threads"), in its own unit (kB
// for memory); -1 when missing.
inline long ProcStatus(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

}  // namespace faults
