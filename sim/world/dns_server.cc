#include "sim/world/dns_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/world/dns_responder.h"

namespace mailsim {

class DnsServer::Socket : public IoHandler {
 public:
  explicit Socket(DnsServer* server) : s_(server) {}

  void OnEvents(uint32_t) override {
    uint8_t buf[4096];
    // A bounded batch, so that the timers of delayed answers are not
    // starved by a flood.
    for (int i = 0; i < 512; ++i) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      ssize_t n = recvfrom(s_->fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;  // EAGAIN, or an ICMP error left by an earlier peer
      }
      s_->counters_->DnsQuery();
      DnsReply reply = AnswerQuery(*s_->world_, buf, static_cast<size_t>(n));
      if (!reply.send) continue;
      if (reply.delay_ms == 0) {
        Send(peer, reply.bytes);
        continue;
      }
      Socket* self = this;
      s_->loop_.At(EventLoop::Clock::now() + std::chrono::milliseconds(reply.delay_ms),
                   [self, peer, bytes = std::move(reply.bytes)] { self->Send(peer, bytes); });
    }
  }

 private:
  void Send(const sockaddr_in& peer, const std::vector<uint8_t>& bytes) {
    ssize_t n = sendto(s_->fd_, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    if (n == static_cast<ssize_t>(bytes.size())) s_->counters_->DnsReply();
    // A full send buffer loses the answer, as UDP may; the client retries.
  }

  DnsServer* s_;
};

DnsServer::DnsServer(std::shared_ptr<const World> world, Counters* counters)
    : world_(std::move(world)), counters_(counters) {}

DnsServer::~DnsServer() {
  Stop();
}

bool DnsServer::Start(const std::string& address, uint16_t port, std::string* error) {
  uint32_t addr = 0;
  if (!ParseIpv4(address, &addr)) {
    if (error) *error = "bad DNS address " + address;
    return false;
  }
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    if (error) *error = std::string("DNS socket: ") + std::strerror(errno);
    return false;
  }
  // Room for a burst of queries from a thousand checks at once.
  int size = 8 << 20;
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (error)
      *error = "cannot bind DNS to " + address + ":" + std::to_string(port) + ": " +
               std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  socklen_t len = sizeof sa;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  socket_ = std::make_unique<Socket>(this);
  if (!loop_.Init(error) || !loop_.Add(fd_, EPOLLIN, socket_.get())) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  thread_ = std::thread([this] { loop_.Run(); });
  return true;
}

void DnsServer::Stop() {
  if (thread_.joinable()) {
    loop_.Stop();
    thread_.join();
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

}  // namespace mailsim
