// The DNS side of a world: one UDP socket on a loopback address, one
// event-loop thread. Answers come from AnswerQuery; a name's DNS latency
// holds its answer back on a timer, never the other queries.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "sim/world/counters.h"
#include "sim/world/event_loop.h"
#include "sim/world/world.h"

namespace mailsim {

class DnsServer {
 public:
  DnsServer(std::shared_ptr<const World> world, Counters* counters);
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // `address` is a dotted IPv4 address; `port` 0 picks a free one.
  bool Start(const std::string& address, uint16_t port, std::string* error);
  void Stop();
  uint16_t port() const { return port_; }

 private:
  class Socket;
  class TcpListener;
  class TcpConnection;

  std::shared_ptr<const World> world_;
  Counters* counters_;
  uint16_t port_ = 0;
  int fd_ = -1;
  EventLoop loop_;
  std::unique_ptr<Socket> socket_;
  // DNS over TCP (RFC 7766) on the same port: one query per connection.
  int tcp_fd_ = -1;
  std::unique_ptr<TcpListener> tcp_listener_;
  std::map<int, std::unique_ptr<TcpConnection>> tcp_connections_;  // loop thread only
  std::thread thread_;
};

}  // namespace mailsim
