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

// One TCP connection: reads a two-byte length and the query, writes the
// framed answer (no size limit but the length's), then closes.
class DnsServer::TcpConnection : public IoHandler {
 public:
  TcpConnection(DnsServer* server, int fd) : s_(server), fd_(fd) {}
  ~TcpConnection() override { close(fd_); }

  void OnEvents(uint32_t) override {
    uint8_t buf[4096];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.insert(in_.end(), buf, buf + n);
        if (in_.size() > 2 + 65535) return End();
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return End();  // closed or failed
    }
    if (in_.size() < 2) return;
    const size_t length = (static_cast<size_t>(in_[0]) << 8) | in_[1];
    if (in_.size() < 2 + length) return;
    s_->counters_->DnsQuery();
    DnsReply reply = AnswerQuery(*s_->world_, in_.data() + 2, length, kMaxTcpReply);
    if (reply.send) {
      std::vector<uint8_t> out = {static_cast<uint8_t>(reply.bytes.size() >> 8),
                                  static_cast<uint8_t>(reply.bytes.size() & 0xFF)};
      out.insert(out.end(), reply.bytes.begin(), reply.bytes.end());
      // A small answer: the socket's buffer takes it whole.
      if (send(fd_, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size()))
        s_->counters_->DnsReply();
    }
    End();
  }

 private:
  void End() {
    s_->loop_.Remove(fd_);
    s_->tcp_connections_.erase(fd_);  // destroys this object: nothing after
  }

  DnsServer* s_;
  int fd_;
  std::vector<uint8_t> in_;
};

class DnsServer::TcpListener : public IoHandler {
 public:
  explicit TcpListener(DnsServer* server) : s_(server) {}
  void OnEvents(uint32_t) override {
    for (int i = 0; i < 64; ++i) {
      int c = accept4(s_->tcp_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (c < 0) return;
      auto conn = std::make_unique<TcpConnection>(s_, c);
      TcpConnection* raw = conn.get();
      s_->tcp_connections_[c] = std::move(conn);
      if (!s_->loop_.Add(c, EPOLLIN, raw)) s_->tcp_connections_.erase(c);
    }
  }

 private:
  DnsServer* s_;
};

DnsServer::DnsServer(std::shared_ptr<const World> world, Counters* counters)
    : world_(std::move(world)), counters_(counters) {}

DnsServer::~DnsServer() {
  Stop();
}

namespace {

// A TCP listener on `sa`'s address and port, or -1.
int ListenTcp(const sockaddr_in& sa) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool DnsServer::Start(const std::string& address, uint16_t port, std::string* error) {
  uint32_t addr = 0;
  if (!ParseIpv4(address, &addr)) {
    if (error) *error = "bad DNS address " + address;
    return false;
  }
  // A free port (port 0) must be free for TCP as well: a few tries.
  for (int attempt = 0; attempt < 20; ++attempt) {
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
    // The same port over TCP, for answers that did not fit a datagram. A
    // port asked for by number is served over UDP alone if TCP has it taken.
    tcp_fd_ = ListenTcp(sa);
    if (tcp_fd_ >= 0 || port != 0) break;
    close(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    if (error) *error = "no free port for DNS over both UDP and TCP";
    return false;
  }
  socket_ = std::make_unique<Socket>(this);
  tcp_listener_ = std::make_unique<TcpListener>(this);
  if (!loop_.Init(error) || !loop_.Add(fd_, EPOLLIN, socket_.get()) ||
      (tcp_fd_ >= 0 && !loop_.Add(tcp_fd_, EPOLLIN, tcp_listener_.get()))) {
    close(fd_);
    fd_ = -1;
    if (tcp_fd_ >= 0) close(tcp_fd_);
    tcp_fd_ = -1;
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
  tcp_connections_.clear();
  if (tcp_fd_ >= 0) {
    close(tcp_fd_);
    tcp_fd_ = -1;
  }
}

}  // namespace mailsim
