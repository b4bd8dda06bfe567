/*
 * Answers UDP datagrams on a single thread: Loop() polls the socket along with an eventfd, lets
 * the handler produce the answer, sends it and then records the datagram with its sender. Stop()
 * wakes the loop through the eventfd, and the test reads copies of the records under mu_.
 */
#include "sim/scripted/udp_script_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "sim/scripted/server_socket.h"

namespace sim {

UdpScriptServer::UdpScriptServer(Handler handler) : handler_(std::move(handler)) {}

UdpScriptServer::~UdpScriptServer() { Stop(); }

std::string UdpScriptServer::spec() const { return address_ + ":" + std::to_string(port_); }

bool UdpScriptServer::Start(const char* address) {
  if (fd_ >= 0) return false;
  address_ = address;
  int fd = -1;
  if (!OpenServerSocket(address, SOCK_DGRAM, &fd, &stop_fd_, &port_)) return false;
  fd_ = fd;
  thread_ = std::thread([this] { Loop(); });
  return true;
}

void UdpScriptServer::Loop() {
  // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
  std::string buf(70000, '\0');
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents) return;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t got = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Zero isn't an error or a close here, as it would be on TCP: an empty datagram is handled and
    // recorded too.
    if (got < 0) continue;
    std::string datagram(buf.data(), static_cast<size_t>(got));
    std::string answer = handler_ ? handler_(datagram) : datagram;
    if (!answer.empty()) {
      sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    // Taken after the handler and sendto, so a handler may call datagrams() without deadlock, and
    // a datagram that WaitForDatagrams() counts has already been through both.
    std::lock_guard<std::mutex> lock(mu_);
    datagrams_.push_back(std::move(datagram));
    senders_.push_back(from);
    cv_.notify_all();
  }
}

void UdpScriptServer::Stop() {
  if (fd_ < 0) return;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // one write to a fresh eventfd can't fail
  }
  // Joined before the descriptors are closed, as the loop still polls them.
  if (thread_.joinable()) thread_.join();
  close(fd_);
  close(stop_fd_);
  fd_ = -1;
  stop_fd_ = -1;
}

bool UdpScriptServer::WaitForDatagrams(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return static_cast<int>(datagrams_.size()) >= n; });
}

std::vector<std::string> UdpScriptServer::datagrams() const {
  std::lock_guard<std::mutex> lock(mu_);
  return datagrams_;
}

std::vector<sockaddr_in> UdpScriptServer::senders() const {
  std::lock_guard<std::mutex> lock(mu_);
  return senders_;
}

}  // namespace sim
