// The SMTP side of a world: one listening socket per exchanger address,
// all on one port, served by a few event-loop threads. Each accepted
// connection stays on the thread that accepted it, so a session's state is
// touched by one thread only; latency is a timer on that thread's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/world/counters.h"
#include "sim/world/greylist.h"
#include "sim/world/world.h"

namespace mailsim {

// Port choices for SmtpServer::Start (and ServerOptions::smtp_port).
constexpr int kSmtpPortFree = 0;   // a free port, the same on every exchanger
constexpr int kSmtpPortAuto = -1;  // 25 when that can be bound (root), else a free port

class SmtpServer {
 public:
  SmtpServer(std::shared_ptr<const World> world, Greylist* greylist, Counters* counters);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  // Binds every exchanger that listens and starts `threads` loops. `port`
  // is a port number, kSmtpPortFree or kSmtpPortAuto.
  bool Start(int port, int threads, std::string* error);
  // Closes every listener and connection; returns once the threads ended.
  void Stop();
  uint16_t port() const { return port_; }

 private:
  struct Worker;
  struct Listener {
    int fd;
    const Exchanger* exchanger;
  };

  bool BindAll(uint16_t port, int* failure_errno);
  void CloseListeners();

  std::shared_ptr<const World> world_;
  Greylist* greylist_;
  Counters* counters_;
  uint16_t port_ = 0;
  std::vector<Listener> listeners_;
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace mailsim
