/*
 * Answers UDP queries with whatever a caller-supplied function decides, on one background thread
 * that the constructor starts and the destructor stops. Run waits for a datagram and passes it to
 * Handle, which parses and records it, asks the script for an Action and sends the datagrams
 * listed there. The script and the recorded queries are shared with calling threads under mu_.
 * Set-up failure shows only in ok(), so test that before using the port.
 */
#include "sim/scripted_dns/scripted_dns_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace scripted_dns {

namespace {

// Returns an IPv4 UDP socket bound to the address, or -1 with nothing left open. With port 0 the
// kernel picks a free port, and getsockname reads back which one.
int BoundSocket(const std::string& address, uint16_t port, uint16_t* bound_port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    close(fd);
    return -1;
  }
  if (bound_port != nullptr) {
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound_port = ntohs(sa.sin_port);
  }
  return fd;
}

}  // namespace

Script SilentScript() {
  return [](const Query&, int) { return Action::Silence(); };
}

Script RcodeScript(int rcode) {
  return [rcode](const Query& q, int) { return Action::Reply(ReplyBuilder(q).Rcode(rcode).Build()); };
}

Script MxScript(std::vector<std::pair<uint16_t, std::string>> mx) {
  return [mx](const Query& q, int) {
    ReplyBuilder b(q);
    for (const auto& [pref, host] : mx) b.Mx(pref, host);
    return Action::Reply(b.Build());
  };
}

ScriptedDnsServer::ScriptedDnsServer(Script script, const std::string& address, uint16_t port,
                                     const std::string& stranger_address)
    : address_(address), script_(std::move(script)) {
  fd_ = BoundSocket(address, port, &port_);
  stranger_port_fd_ = BoundSocket(address, 0, nullptr);
  stranger_addr_fd_ = BoundSocket(stranger_address, 0, nullptr);
  // A missing stranger_address socket is tolerated: Handle skips the datagrams meant for it. On
  // the other failures fd_ becomes -1, so ok() is false and no thread starts; the destructor
  // closes whatever else was opened.
  if (fd_ < 0 || stranger_port_fd_ < 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

ScriptedDnsServer::~ScriptedDnsServer() {
  if (thread_.joinable()) {
    // Run sleeps in poll without a time-out, so a byte in the pipe is what wakes it. The join must
    // precede the closes, as the thread still uses the descriptors.
    char byte = 1;
    (void)!write(wake_[1], &byte, 1);
    thread_.join();
  }
  for (int fd : {fd_, stranger_port_fd_, stranger_addr_fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) close(fd);
  }
}

void ScriptedDnsServer::SetScript(Script script) {
  std::lock_guard<std::mutex> hold(mu_);
  script_ = std::move(script);
}

int ScriptedDnsServer::query_count() const {
  std::lock_guard<std::mutex> hold(mu_);
  return static_cast<int>(queries_.size());
}

std::vector<Query> ScriptedDnsServer::queries() const {
  std::lock_guard<std::mutex> hold(mu_);
  return queries_;
}

bool ScriptedDnsServer::WaitForQueries(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  // n counts from the server's start, so queries that arrived before this call count too and may
  // satisfy it at once.
  return cv_.wait_for(hold, timeout, [&] { return static_cast<int>(queries_.size()) >= n; });
}

void ScriptedDnsServer::Run() {
  uint8_t buffer[4096];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    // Tested before the query socket, so shutdown wins over datagrams still queued.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n <= 0) continue;
    Handle(buffer, static_cast<size_t>(n), &from, from_len);
  }
}

void ScriptedDnsServer::Handle(const uint8_t* data, size_t length, const void* from,
                               unsigned from_len) {
  Query query = ParseQuery(data, length);
  query.source_port = ntohs(static_cast<const sockaddr_in*>(from)->sin_port);
  Script script;
  int index;
  {
    std::lock_guard<std::mutex> hold(mu_);
    index = static_cast<int>(queries_.size());
    // Copied so that the script runs without mu_ held: it may itself call SetScript or queries(),
    // and a SetScript made meanwhile affects later queries, not this one.
    script = script_;
    // Published before any answer leaves, so that a client that has its
    // answer always finds its query counted.
    queries_.push_back(query);
  }
  cv_.notify_all();
  Action action = script ? script(query, index) : Action::Silence();
  for (const Datagram& d : action.datagrams) {
    int fd = fd_;
    if (d.source == Datagram::kStrangerPort) fd = stranger_port_fd_;
    if (d.source == Datagram::kStrangerAddress) fd = stranger_addr_fd_;
    if (fd < 0) continue;
    sendto(fd, d.data.data(), d.data.size(), 0, static_cast<const sockaddr*>(from),
           static_cast<socklen_t>(from_len));
  }
}

}  // namespace scripted_dns
