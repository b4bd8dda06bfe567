#include "sim/world/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>

#include "sim/world/event_loop.h"
#include "sim/world/smtp_session.h"

namespace mailsim {
namespace {

// A command line longer than this (with no line end in sight) ends the
// session: the sender is not speaking SMTP.
constexpr size_t kMaxLine = 16 * 1024;
constexpr size_t kMaxPending = 1024 * 1024;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

struct SmtpServer::Worker {
  class Conn;
  class Accept;

  SmtpServer* server = nullptr;
  EventLoop loop;
  std::thread thread;
  std::unordered_map<uint64_t, std::shared_ptr<Conn>> conns;
  std::vector<std::unique_ptr<Accept>> accepts;
  uint64_t next_id = 1;

  void CloseAll();
};

class SmtpServer::Worker::Conn : public IoHandler {
 public:
  Conn(Worker* w, uint64_t id, int fd, const Exchanger* exchanger, std::string client_ip)
      : w_(w),
        id_(id),
        fd_(fd),
        exchanger_(exchanger),
        session_(*w->server->world_, *exchanger, *w->server->greylist_, *w->server->counters_,
                 std::move(client_ip)) {}

  void Begin() { Deliver(session_.Open()); }

  void OnEvents(uint32_t events) override {
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) ReadAll();
    if (dead_) return;
    if (!dead_ && (events & EPOLLOUT)) Flush();
  }

  // The loop is stopping: close without another word.
  void Kill() {
    if (dead_) return;
    dead_ = true;
    close(fd_);
    w_->server->counters_->SessionClosed();
  }

 private:
  void ReadAll() {
    if (peer_closed_) return;
    char buf[4096];
    while (!dead_) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        in_.append(buf, static_cast<size_t>(n));
        size_t lf = in_.find('\n');
        // No line end within the limit, or a client that piles up commands
        // faster than a slow exchanger answers them.
        if ((lf > kMaxLine && in_.size() > kMaxLine) || in_.size() > kMaxPending) {
          in_.clear();
          Emit({"500 5.5.2 Error: line too long\r\n", true});
          return;
        }
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0 && errno == EINTR) continue;
      // The client hung up (typically right after QUIT) or half-closed.
      // What it sent before is still served, then the session ends; the
      // descriptor leaves the loop so that a hang-up does not keep waking it.
      peer_closed_ = true;
      w_->loop.Remove(fd_);
      break;
    }
    Pump();
  }

  // Next whole line of the input, without its line end.
  bool TakeLine(std::string* line) {
    size_t lf = in_.find('\n');
    if (lf == std::string::npos) return false;
    size_t end = lf > 0 && in_[lf - 1] == '\r' ? lf - 1 : lf;
    line->assign(in_, 0, end);
    in_.erase(0, lf + 1);
    return true;
  }

  void Pump() {
    std::string line;
    while (!dead_ && !waiting_ && !closing_ && !close_queued_ && TakeLine(&line))
      Deliver(session_.OnLine(line, NowMs()));
    if (peer_closed_ && !dead_ && !waiting_ && queue_.empty()) {
      if (out_.empty()) {
        Close();
      } else {
        closing_ = true;
      }
    }
  }

  void Deliver(SmtpAction action) {
    if (action.reply.empty() && !action.close) return;  // silence
    if (exchanger_->latency_ms == 0) {
      Emit(std::move(action));
      return;
    }
    if (exchanger_->pipelining) {
      Queue(std::move(action));
      return;
    }
    waiting_ = true;
    Worker* w = w_;
    uint64_t id = id_;
    w_->loop.At(EventLoop::Clock::now() + std::chrono::milliseconds(exchanger_->latency_ms),
                [w, id, action = std::move(action)]() mutable {
                  auto it = w->conns.find(id);
                  if (it == w->conns.end()) return;
                  std::shared_ptr<Conn> conn = it->second;
                  conn->waiting_ = false;
                  conn->Emit(std::move(action));
                  conn->Pump();
                });
  }

  // An exchanger that pipelines answers every command `latency_ms` after
  // it arrived, in order, however many came together (the latency is the
  // network's and the server's, not a queue). One timer serves the queue.
  void Queue(SmtpAction action) {
    if (action.close) close_queued_ = true;
    const bool idle = queue_.empty();
    queue_.push_back(
        {EventLoop::Clock::now() + std::chrono::milliseconds(exchanger_->latency_ms), std::move(action)});
    if (idle) ArmQueue();
  }

  void ArmQueue() {
    Worker* w = w_;
    uint64_t id = id_;
    w_->loop.At(queue_.front().due, [w, id] {
      auto it = w->conns.find(id);
      if (it == w->conns.end()) return;
      std::shared_ptr<Conn> conn = it->second;
      conn->FlushQueue();
    });
  }

  void FlushQueue() {
    const EventLoop::Clock::time_point now = EventLoop::Clock::now();
    while (!dead_ && !closing_ && !queue_.empty() && queue_.front().due <= now) {
      SmtpAction action = std::move(queue_.front().action);
      queue_.pop_front();
      Emit(std::move(action), false);
    }
    if (!dead_) Flush();
    if (dead_) return;
    if (!queue_.empty()) {
      ArmQueue();
    } else {
      Pump();
    }
  }

  // `flush` false: the caller has more replies due now and sends them all
  // in one go (small sends one after the other would wait for the client's
  // delayed acknowledgement under Nagle's rule, as no real server's do).
  void Emit(SmtpAction action, bool flush = true) {
    if (dead_) return;
    if (!action.reply.empty()) {
      out_ += action.reply;
      w_->server->counters_->Reply();
    }
    if (action.close) closing_ = true;
    if (flush || closing_) Flush();
  }

  void Flush() {
    while (!out_.empty()) {
      ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n > 0) {
        out_.erase(0, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(true);
        return;
      }
      Close();  // the client is gone
      return;
    }
    Watch(false);
    if (closing_) Close();
  }

  void Watch(bool writable) {
    if (peer_closed_) {
      if (writable) Close();  // nobody reads any more: drop the rest
      return;
    }
    if (writable == watching_out_) return;
    watching_out_ = writable;
    w_->loop.Modify(fd_, EPOLLIN | EPOLLRDHUP | (writable ? EPOLLOUT : 0u), this);
  }

  void Close() {
    if (dead_) return;
    if (!peer_closed_) w_->loop.Remove(fd_);
    Kill();
    auto it = w_->conns.find(id_);
    if (it != w_->conns.end()) {
      std::shared_ptr<Conn> self = std::move(it->second);
      w_->conns.erase(it);
      w_->loop.Defer([self] {});  // destroyed after the current batch
    }
  }

  Worker* w_;
  uint64_t id_;
  int fd_;
  const Exchanger* exchanger_;
  SmtpSession session_;
  std::string in_, out_;
  bool waiting_ = false;  // a reply is held back by the latency timer
  struct Queued {
    EventLoop::Clock::time_point due;
    SmtpAction action;
  };
  std::deque<Queued> queue_;   // replies of a pipelining exchanger, in order
  bool close_queued_ = false;  // a queued reply hangs up: read no more
  bool closing_ = false;  // hang up once out_ is sent
  bool dead_ = false;
  bool peer_closed_ = false;  // end of input seen; out of the loop
  bool watching_out_ = false;
};

// Accepts on one listener for one worker. Every worker watches every
// listener (EPOLLEXCLUSIVE), so connections spread over the threads. A
// worker takes one connection per wake-up: the listener stays readable
// while more wait, so the next one goes to whichever worker waits next.
// Draining the whole backlog instead gave a burst of a thousand clients to
// one or two workers, whose replies then queued behind each other.
class SmtpServer::Worker::Accept : public IoHandler {
 public:
  Accept(Worker* w, const Listener& l) : w_(w), listener_(l) {}

  void OnEvents(uint32_t) override {
    for (bool taken = false; !taken;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = accept4(listener_.fd, reinterpret_cast<sockaddr*>(&peer), &len,
                       SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) Pause();
        return;  // EAGAIN: another worker took it, or nothing left
      }
      uint64_t id = w_->next_id++;
      auto conn = std::make_shared<Conn>(w_, id, fd, listener_.exchanger,
                                         FormatIpv4(ntohl(peer.sin_addr.s_addr)));
      if (!w_->loop.Add(fd, EPOLLIN | EPOLLRDHUP, conn.get())) {
        close(fd);
        continue;
      }
      w_->server->counters_->SessionOpened();
      w_->conns.emplace(id, conn);
      conn->Begin();
      taken = true;
    }
  }

 private:
  // Out of descriptors: stop watching this listener for a moment rather
  // than spin on a connection that cannot be taken.
  void Pause() {
    w_->loop.Modify(listener_.fd, 0, this);
    Worker* w = w_;
    Accept* self = this;
    w_->loop.At(EventLoop::Clock::now() + std::chrono::milliseconds(20),
                [w, self] { w->loop.Modify(self->listener_.fd, EPOLLIN | EPOLLEXCLUSIVE, self); });
  }

  Worker* w_;
  Listener listener_;
};

void SmtpServer::Worker::CloseAll() {
  for (auto& [id, conn] : conns) conn->Kill();
  conns.clear();
}

SmtpServer::SmtpServer(std::shared_ptr<const World> world, Greylist* greylist, Counters* counters)
    : world_(std::move(world)), greylist_(greylist), counters_(counters) {}

SmtpServer::~SmtpServer() {
  Stop();
}

bool SmtpServer::BindAll(uint16_t port, int* failure_errno) {
  for (const Exchanger& e : world_->exchangers()) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      *failure_errno = errno;
      CloseListeners();
      return false;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(e.address);
    addr.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 4096) != 0) {
      *failure_errno = errno;
      close(fd);
      CloseListeners();
      return false;
    }
    if (port == 0) {  // the first socket picks the port for all the others
      socklen_t len = sizeof addr;
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
      port = ntohs(addr.sin_port);
    }
    listeners_.push_back(Listener{fd, &e});
  }
  port_ = port;
  return true;
}

void SmtpServer::CloseListeners() {
  for (const Listener& l : listeners_) close(l.fd);
  listeners_.clear();
}

bool SmtpServer::Start(int port, int threads, std::string* error) {
  if (!workers_.empty()) {
    if (error) *error = "SMTP server already running";
    return false;
  }
  if (port < kSmtpPortAuto || port > 65535) {
    if (error) *error = "bad SMTP port " + std::to_string(port);
    return false;
  }
  int err = 0;
  bool bound = false;
  if (port == kSmtpPortAuto) bound = geteuid() == 0 && BindAll(25, &err);
  if (!bound && port > 0) {
    bound = BindAll(static_cast<uint16_t>(port), &err);
  } else if (!bound) {
    // A free port on the first address may be taken on another one: retry.
    for (int attempt = 0; attempt < 50 && !bound; ++attempt) {
      bound = BindAll(0, &err);
      if (!bound && err != EADDRINUSE) break;
    }
  }
  if (!bound) {
    if (error) *error = "cannot listen for SMTP: " + std::string(std::strerror(err));
    return false;
  }
  if (world_->exchangers().empty()) port_ = port > 0 ? static_cast<uint16_t>(port) : 0;

  if (threads < 1) threads = 1;
  for (int i = 0; i < threads; ++i) {
    auto w = std::make_unique<Worker>();
    w->server = this;
    if (!w->loop.Init(error)) {
      workers_.clear();
      CloseListeners();
      return false;
    }
    for (const Listener& l : listeners_) {
      w->accepts.push_back(std::make_unique<Worker::Accept>(w.get(), l));
      w->loop.Add(l.fd, EPOLLIN | EPOLLEXCLUSIVE, w->accepts.back().get());
    }
    workers_.push_back(std::move(w));
  }
  for (auto& w : workers_) {
    Worker* raw = w.get();
    w->thread = std::thread([raw] { raw->loop.Run(); });
  }
  return true;
}

void SmtpServer::Stop() {
  for (auto& w : workers_) w->loop.Stop();
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
  // The threads are gone: their connections can be closed from here.
  for (auto& w : workers_) w->CloseAll();
  workers_.clear();
  CloseListeners();
}

}  // namespace mailsim
