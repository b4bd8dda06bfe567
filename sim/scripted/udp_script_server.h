// Scripted UDP server on loopback for tests: every datagram that arrives is
// handed to a function whose answer (when not empty) goes back to the sender
// from the same socket.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

class UdpScriptServer {
 public:
  using Handler = std::function<std::string(const std::string& datagram)>;

  // Echoes every datagram when no handler is given.
  explicit UdpScriptServer(Handler handler = nullptr);
  ~UdpScriptServer();  // Stop()
  UdpScriptServer(const UdpScriptServer&) = delete;
  UdpScriptServer& operator=(const UdpScriptServer&) = delete;

  bool Start(const char* address = "127.0.0.1");  // ephemeral port
  void Stop();
  uint16_t port() const { return port_; }
  std::string spec() const;

  // Waits until `n` datagrams arrived.
  bool WaitForDatagrams(int n, int timeout_ms = 5000);
  std::vector<std::string> datagrams() const;     // what arrived, in order
  std::vector<sockaddr_in> senders() const;       // who sent each

 private:
  void Loop();

  Handler handler_;
  std::string address_;
  uint16_t port_ = 0;
  int fd_ = -1;
  int stop_fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> datagrams_;
  std::vector<sockaddr_in> senders_;
};

}  // namespace sim
