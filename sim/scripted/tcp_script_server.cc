/*
 * Plays scripted TCP conversations: an acceptor thread polls the listener and gives every accepted
 * socket a thread of its own, which runs the steps of one Script in order. The steps share a
 * ScriptConn, whose pending_ buffer keeps bytes read past one step's needs for the next. When a
 * connection ends, its thread publishes the received bytes and vars under mu_ and wakes the
 * waiting test. Each poll also watches the eventfd stop_fd_, which isn't read here, so a single
 * write wakes all threads. Scripts have to be in place before Start(), because connection threads
 * read scripts_ without a lock.
 */
#include "sim/scripted/tcp_script_server.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

#include "sim/scripted/server_socket.h"

namespace sim {

namespace {

// Bytes as a readable text for failure messages.
std::string Show(const std::string& bytes) {
  std::string out;
  // Unsigned matters: a plain char of 0xff could turn negative and print as more than two hex
  // digits. The backslash is escaped as well, so an escape in the message can't be mistaken for
  // text the client sent.
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------- ScriptConn

ScriptConn::ScriptConn(int fd, TcpScriptServer* server, int index)
    : fd_(fd), server_(server), index_(index) {}

ScriptConn::~ScriptConn() { Close(); }

bool ScriptConn::stopping() const { return server_->stopping(); }

bool ScriptConn::WaitIn(int timeout_ms) {
  // poll ignores a negative descriptor, so without this check a closed connection would sit out
  // the whole time-out.
  if (fd_ < 0) return false;
  return (WaitReadable(-1, timeout_ms) & 1) != 0;
}

int ScriptConn::WaitReadable(int fd, int timeout_ms) {
  // Fixed once, so retries after EINTR don't lengthen the wait. A negative timeout_ms leaves it
  // unused.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (stopping()) return 0;
    pollfd fds[3] = {{fd_, POLLIN, 0}, {server_->stop_fd(), POLLIN, 0}, {fd, POLLIN, 0}};
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      // The cast truncates towards zero, so with a time-out of 0 the microseconds already spent
      // count as 0 and the connection is still polled once.
      if (left < 0) return 0;
      wait = static_cast<int>(left);
    }
    int n = poll(fds, fd >= 0 ? 3 : 2, wait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    // The stop wins over data that became ready in the same poll.
    if (fds[1].revents) return 0;
    int bits = 0;
    // Any event counts, not just POLLIN: a hang-up or error has to reach the caller's recv, which
    // then reports it.
    if (fds[0].revents) bits |= 1;
    if (fd >= 0 && fds[2].revents) bits |= 2;
    if (bits) return bits;
  }
}

std::string ScriptConn::TakePending() {
  std::string out;
  out.swap(pending_);
  return out;
}

// Leftovers from an earlier read are handed out first, without touching the socket. A null `out`
// discards the bytes, though they stay in `received`.
bool ScriptConn::ReadSome(std::string* out) {
  if (pending_.empty()) {
    if (fd_ < 0 || !WaitIn(read_timeout_ms)) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<size_t>(n));
    pending_.append(buf, static_cast<size_t>(n));
  }
  if (out) *out = TakePending();
  else pending_.clear();
  return true;
}

// Asks recv for no more than is missing: with n = 10 and 4 bytes pending, at most 6. On failure
// the partial bytes stay in pending_, where Expect() fetches them for its message. The time-out
// applies to each wait, so a client sending slowly but steadily can take longer in total.
bool ScriptConn::ReadExact(size_t n, std::string* out) {
  while (pending_.size() < n) {
    if (fd_ < 0 || !WaitIn(read_timeout_ms)) return false;
    char buf[4096];
    ssize_t got = recv(fd_, buf, std::min(sizeof buf, n - pending_.size()), 0);
    if (got <= 0) return false;
    received.append(buf, static_cast<size_t>(got));
    pending_.append(buf, static_cast<size_t>(got));
  }
  if (out) *out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

bool ScriptConn::ReadLine(std::string* out) {
  for (;;) {
    size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      // Drops a single CR: "QUIT\r\n" gives "QUIT". Bytes after the LF stay pending, and a last
      // line without LF counts as no line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (out) *out = line;
      return true;
    }
    if (fd_ < 0 || !WaitIn(read_timeout_ms)) return false;
    char buf[4096];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    received.append(buf, static_cast<size_t>(got));
    pending_.append(buf, static_cast<size_t>(got));
  }
}

bool ScriptConn::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    if (fd_ < 0) return false;
    // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // peer into an error return; a SIGPIPE would by default end the whole test process.
    ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void ScriptConn::Close() {
  // Setting fd_ to -1 makes a second call harmless, which matters because a step, RunConnection()
  // and the destructor may each call this.
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    fd_ = -1;
  }
}

bool ScriptConn::WaitPeerClose(int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int wait = -1;
    if (timeout_ms >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left < 0) return false;
      wait = static_cast<int>(left);
    }
    if (fd_ < 0 || !WaitIn(wait)) return false;
    char buf[4096];
    // A close becomes visible after the data before it has been read, so incoming bytes are
    // drained here. They're added to `received` but not to pending_; a recv error also counts as
    // closed.
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
    received.append(buf, static_cast<size_t>(n));
  }
}

void ScriptConn::Fail(const std::string& why) {
  // RunConnection() checks this flag after each step, so the script ends even if the failing step
  // returns true.
  failed_ = true;
  server_->AddFailure("connection " + std::to_string(index_) + ": " + why);
}

// ---------------------------------------------------------------- Script

Script& Script::Expect(std::string bytes) {
  // Captured by value because the step outlives this call. Several connections may run the same
  // step at once, so it keeps its changing state in the ScriptConn or in locals.
  steps.push_back([bytes](ScriptConn& c) {
    std::string got;
    if (!c.ReadExact(bytes.size(), &got)) {
      c.Fail("expected \"" + Show(bytes) + "\", the client sent \"" + Show(c.TakePending()) +
             "\" and stopped");
      return false;
    }
    if (got != bytes) {
      c.Fail("expected \"" + Show(bytes) + "\", got \"" + Show(got) + "\"");
      return false;
    }
    return true;
  });
  return *this;
}

Script& Script::ExpectLine(std::string line) {
  steps.push_back([line](ScriptConn& c) {
    std::string got;
    if (!c.ReadLine(&got)) {
      c.Fail("expected line \"" + Show(line) + "\", got none");
      return false;
    }
    if (got != line) {
      c.Fail("expected line \"" + Show(line) + "\", got \"" + Show(got) + "\"");
      return false;
    }
    return true;
  });
  return *this;
}

Script& Script::ReadLine() {
  steps.push_back([](ScriptConn& c) {
    if (c.ReadLine(nullptr)) return true;
    c.Fail("expected a line, got none");
    return false;
  });
  return *this;
}

Script& Script::Read(size_t n) {
  steps.push_back([n](ScriptConn& c) {
    if (c.ReadExact(n, nullptr)) return true;
    c.Fail("expected " + std::to_string(n) + " bytes, got fewer");
    return false;
  });
  return *this;
}

Script& Script::Send(std::string bytes) {
  steps.push_back([bytes](ScriptConn& c) {
    c.Send(bytes);  // a client that went away is its own business
    return true;
  });
  return *this;
}

Script& Script::Close() {
  steps.push_back([](ScriptConn& c) {
    c.Close();
    // False ends the script without recording a failure; steps added after this one don't run.
    return false;
  });
  return *this;
}

Script& Script::Silent() {
  steps.push_back([](ScriptConn& c) {
    c.WaitPeerClose(-1);
    return false;
  });
  return *this;
}

Script& Script::Then(Step step) {
  steps.push_back(std::move(step));
  return *this;
}

// ---------------------------------------------------------------- server

TcpScriptServer::TcpScriptServer() = default;

TcpScriptServer::~TcpScriptServer() { Stop(); }

void TcpScriptServer::AddScript(Script script) { scripts_.push_back(std::move(script)); }

std::string TcpScriptServer::spec() const { return address_ + ":" + std::to_string(port_); }

bool TcpScriptServer::Start(const char* address) {
  if (listen_fd_ >= 0) return false;
  address_ = address;
  int fd = -1;
  if (!OpenServerSocket(address, SOCK_STREAM, &fd, &stop_fd_, &port_)) return false;
  listen_fd_ = fd;
  // Started last, since AcceptLoop() reads both descriptors straight away.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void TcpScriptServer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[1].revents || stopping_) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Held until the slots and the thread are in place: growing these vectors may move elements
    // that a finishing connection is writing to.
    std::lock_guard<std::mutex> lock(mu_);
    int index = accepted_++;
    received_.emplace_back();
    vars_.emplace_back();
    threads_.emplace_back([this, fd, index] { RunConnection(fd, index); });
    cv_.notify_all();
  }
}

void TcpScriptServer::RunConnection(int fd, int index) {
  ScriptConn conn(fd, this, index);
  if (!scripts_.empty()) {
    // With two scripts, connections 0 and 1 get their own and connection 2 onwards repeats the
    // second. With none, the connection is closed at once and still counts as finished.
    const Script& script = scripts_[std::min<size_t>(index, scripts_.size() - 1)];
    for (const Step& step : script.steps) {
      if (stopping_) break;
      if (!step(conn) || conn.failed()) break;
    }
  }
  // Closed before finished_ goes up, so once WaitForFinished() succeeds the counted connections
  // are already shut.
  conn.Close();
  std::lock_guard<std::mutex> lock(mu_);
  received_[index] = conn.received;
  vars_[index] = conn.vars;
  ++finished_;
  cv_.notify_all();
}

void TcpScriptServer::AddFailure(const std::string& why) {
  std::lock_guard<std::mutex> lock(mu_);
  failures_.push_back(why);
}

void TcpScriptServer::Stop() {
  if (listen_fd_ < 0) return;
  // Set before the eventfd is written, so a thread woken by it also sees stopping() as true.
  stopping_ = true;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) {
    // the eventfd can't be full after one write; nothing else to do
  }
  // The acceptor goes first: after this join no new connection thread can appear in threads_.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Moved out so the joins below run without mu_. A finishing thread needs that lock to publish
    // its results, and holding it here would deadlock.
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  // Closed after all joins, because the threads poll these descriptors until they exit.
  close(listen_fd_);
  close(stop_fd_);
  listen_fd_ = -1;
  stop_fd_ = -1;
}

bool TcpScriptServer::WaitForConnections(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is tested before waiting, so connections that arrived earlier count. False means
  // the time-out passed first.
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return accepted_ >= n; });
}

bool TcpScriptServer::WaitForFinished(int n, int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return finished_ >= n; });
}

int TcpScriptServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return accepted_;
}

int TcpScriptServer::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

std::string TcpScriptServer::received(int i) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An index out of range gives an empty string, the same as a connection still running, so wait
  // for the finish before relying on it.
  return i >= 0 && i < static_cast<int>(received_.size()) ? received_[i] : std::string();
}

std::map<std::string, std::string> TcpScriptServer::vars(int i) const {
  std::lock_guard<std::mutex> lock(mu_);
  return i >= 0 && i < static_cast<int>(vars_.size()) ? vars_[i]
                                                      : std::map<std::string, std::string>();
}

std::vector<std::string> TcpScriptServer::failures() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failures_;
}

}  // namespace sim
