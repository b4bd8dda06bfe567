// A TCP port on loopback that never answers a connection attempt, as a host
// behind a firewall that drops packets looks to a client: its SYN goes
// unanswered and connect() waits until the client gives up.
//
// It is a listening socket whose accept queue is full and never drained:
// the kernel then drops every further SYN. Filling it takes a few
// connections of its own, which it holds until it is destroyed.
//
//   sim::BlackholeListener hole;
//   ASSERT_TRUE(hole.Start("127.0.0.2", port));  // same port as a real server
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

class BlackholeListener {
 public:
  BlackholeListener() = default;
  ~BlackholeListener();  // closes the listener and its fillers
  BlackholeListener(const BlackholeListener&) = delete;
  BlackholeListener& operator=(const BlackholeListener&) = delete;

  // Listens on address:port (port 0: one the system picks) and fills the
  // accept queue. False, with nothing left open, when either fails.
  bool Start(const char* address, uint16_t port = 0);
  uint16_t port() const { return port_; }

 private:
  void CloseAll();
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace sim
