/*
 * Serves scripted connections from one thread, which shares flags and two counters with the fuzz
 * target under a single mutex, and adds small file and folder helpers. Run takes the armed bytes
 * when it accepts, sends them without holding the lock, then sleeps until Finish has evened the
 * counters. After a connection, Finish returns only once Run has closed the socket, so one input's
 * connection is gone before the next is armed.
 */
#include "fuzz/fuzz_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "fuzz/fuzz_entry.h"

void FuzzCheckFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", file, line, condition);
  std::abort();
}

namespace fuzz {

LoopbackPeer::~LoopbackPeer() {
  {
    // Set under the lock, so the thread cannot miss it between testing its wait condition and
    // going to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  if (listen_fd_ >= 0) shutdown(listen_fd_, SHUT_RDWR);  // wakes the poll
  if (thread_.joinable()) thread_.join();
  // Closed only after the join: until then Run may still poll this descriptor, and its number
  // could be reused.
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool LoopbackPeer::Start() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  // Port 0 let the system choose, so the real port comes from getsockname. It is stored before the
  // thread starts.
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
  return true;
}

std::string LoopbackPeer::spec() const { return "127.0.0.1:" + std::to_string(port_); }

void LoopbackPeer::Arm(const uint8_t* data, size_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  armed_.assign(reinterpret_cast<const char*>(data), size);
  has_armed_ = true;
}

void LoopbackPeer::Run() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The timeout makes an idle thread look at quit_ again at least about every 200 ms.
    int ready = poll(&p, 1, 200);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) return;
    }
    if (ready <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string bytes;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A connection that finds nothing armed gets an empty stream. Working on a copy leaves the
      // lock free during send, which Finish needs to wake a blocked sender.
      bytes = has_armed_ ? armed_ : std::string();
      has_armed_ = false;
      conn_fd_ = fd;
      sent_ = false;
      // served_ above finished_ means a connection is open: the first makes them 1 and 0, and
      // Finish brings them to 1 and 1, which ends the wait below.
      ++served_;
    }
    cv_.notify_all();
    size_t done = 0;
    while (done < bytes.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the process.
      ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // Finish shut the connection: the client stopped reading
      done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    std::unique_lock<std::mutex> lock(mu_);
    sent_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return quit_ || finished_ == served_; });
    // Reset rather than close: neither side keeps a TIME_WAIT socket.
    linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
    conn_fd_ = -1;
    cv_.notify_all();
    if (quit_) return;
  }
}

void LoopbackPeer::WaitSent() {
  std::unique_lock<std::mutex> lock(mu_);
  if (armed_.size() > kWaitLimit) return;
  // Has no timeout, so call it only after the client has connected and before Finish.
  cv_.wait(lock, [&] { return served_ > finished_ && sent_; });
}

void LoopbackPeer::Finish(bool client_connected) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!client_connected) {
    has_armed_ = false;
    return;
  }
  // The connection is in the listen queue if not yet taken; a client that
  // claims a connection the peer never sees is a fault of the harness.
  const bool accepted = cv_.wait_for(lock, std::chrono::seconds(10), [&] { return served_ > finished_; });
  FUZZ_CHECK(accepted);
  // A client that stopped reading early leaves the sender blocked: waking it.
  if (!sent_ && conn_fd_ >= 0) shutdown(conn_fd_, SHUT_RDWR);
  cv_.wait(lock, [&] { return sent_; });
  ++finished_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return conn_fd_ < 0; });
}

ScratchDir::ScratchDir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy.
  std::unique_ptr<char[]> buffer(new char[templ.size() + 1]);
  std::snprintf(buffer.get(), templ.size() + 1, "%s", templ.c_str());
  if (mkdtemp(buffer.get()) != nullptr) path_ = buffer.get();
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // With an error code, remove_all reports a file system failure there instead of throwing out of
  // the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  // A short write counts as failure; size 0 succeeds and leaves an empty file.
  return done == size;
}

void PrepareProcess() {
  // Lives until exit, when its destructor removes the folder.
  static ScratchDir config_dir("orblib-fuzz-config");
  if (!config_dir.path().empty()) setenv("ORBLIB_CONFIG_DIR", config_dir.path().c_str(), 1);
}

}  // namespace fuzz
