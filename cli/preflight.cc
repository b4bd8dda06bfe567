/*
 * Probes the configured DNS servers and Socks5 proxy side by side and reports which of them did
 * not answer. CheckSetup starts one Probe per server, then a single poll loop drives them all
 * until each has answered or failed, or the deadline passes. A DNS probe sends its question at
 * once and waits for a reply; the proxy probe goes through connect, greeting and reply. The
 * helpers report only through the Probe's fields, and CheckSetup turns these into warnings at the
 * end.
 */
#include "cli/preflight.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include "cli/texts.h"
#include "orblib/settings.h"

namespace ambrelle {
namespace {

using Clock = std::chrono::steady_clock;

// One probe: a socket waiting for its answer.
struct Probe {
  std::string name;     // as configured
  bool dns = true;      // else the proxy
  // Stays open even after a failure; CheckSetup closes it once the loop is over.
  int fd = -1;
  // Ties a reply to the question sent, see ReadAnswer.
  uint16_t id = 0;
  bool connecting = false;  // proxy: the connect is still under way
  bool answered = false;
  // Empty means no failure so far, and CheckSetup goes on polling the probe.
  std::string failure;  // why it did not answer
};

bool Resolve(const std::string& host, int port, int type, sockaddr_in* out, std::string* error) {
  addrinfo hints{};
  // IPv4 only, which is what makes the copy into a sockaddr_in below fit.
  hints.ai_family = AF_INET;
  hints.ai_socktype = type;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0 || found == nullptr) {
    *error = Format(kTxtSetupNoSuchHost, {host, gai_strerror(rc)});
    return false;
  }
  std::memcpy(out, found->ai_addr, sizeof(*out));
  freeaddrinfo(found);
  return true;
}

// A question any DNS server answers one way or another: the name servers
// of the root.
std::string RootQuestion(uint16_t id) {
  // The id goes high byte first, the order in which ReadAnswer compares it: 0x1234 is sent as
  // 0x12, 0x34.
  const unsigned char q[] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id & 0xFF),
                             0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 1};
  return std::string(reinterpret_cast<const char*>(q), sizeof(q));
}

void StartDns(const std::string& text, Probe* p, uint16_t id) {
  std::string host;
  int port = 0;
  if (!SplitServer(text, 53, &host, &port)) {
    p->failure = Text(kTxtSetupBadPort);
    return;
  }
  sockaddr_in addr{};
  if (!Resolve(host, port, SOCK_DGRAM, &addr, &p->failure)) return;
  p->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Connecting a UDP socket sends nothing, but it limits recv to datagrams from this server and
  // lets errors such as a refused port show up there.
  if (p->fd < 0 || connect(p->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    p->failure = std::strerror(errno);
    return;
  }
  p->id = id;
  std::string q = RootQuestion(id);
  if (send(p->fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) p->failure = std::strerror(errno);
}

void StartProxy(const CM_settings& s, Probe* p) {
  sockaddr_in addr{};
  if (!Resolve(s.Socks5Addr, s.Socks5Port, SOCK_STREAM, &addr, &p->failure)) return;
  p->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (p->fd < 0) {
    p->failure = std::strerror(errno);
    return;
  }
  if (connect(p->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    p->failure = std::strerror(errno);
    return;
  }
  // Set even when connect succeeded at once: the socket is then writable, so the first poll leads
  // to GreetProxy either way.
  p->connecting = true;
}

// The proxy's connect finished: greet it with the method we would use.
void GreetProxy(const CM_settings& s, Probe* p) {
  p->connecting = false;
  int err = 0;
  socklen_t len = sizeof err;
  // A non-blocking connect leaves its outcome in SO_ERROR; being writable alone does not mean it
  // succeeded.
  if (getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    p->failure = std::strerror(err != 0 ? err : errno);
    return;
  }
  const char method = s.Socks5Auth != 0 ? 2 : 0;
  const char hello[3] = {5, 1, method};
  if (send(p->fd, hello, sizeof hello, MSG_NOSIGNAL) != 3) p->failure = std::strerror(errno);
}

void ReadAnswer(const CM_settings& s, Probe* p) {
  char buf[512];
  ssize_t n = recv(p->fd, buf, sizeof buf, 0);
  if (n < 0) {
    // Nothing to read yet is no failure; the probe stays in the poll set.
    if (errno != EAGAIN && errno != EINTR) p->failure = std::strerror(errno);
    return;
  }
  if (p->dns) {
    // Any reply to our question counts: even a refusal shows a server.
    if (n >= 2 && static_cast<uint8_t>(buf[0]) == (p->id >> 8) && static_cast<uint8_t>(buf[1]) == (p->id & 0xFF))
      p->answered = true;
    return;
  }
  // Must be the method GreetProxy offered. Any other choice, or a connection closed without an
  // answer, counts as a refusal.
  const char method = s.Socks5Auth != 0 ? 2 : 0;
  if (n >= 2 && buf[0] == 5 && buf[1] == method) p->answered = true;
  else p->failure = Text(kTxtSetupProxyRefused);
}

}  // namespace

bool SplitServer(const std::string& text, int default_port, std::string* host, int* port) {
  size_t colon = text.rfind(':');
  *host = text.substr(0, colon);
  *port = default_port;
  if (colon == std::string::npos) return true;
  std::string digits = text.substr(colon + 1);
  // Five digits at most keep stoi from overflowing; the range check then rejects values such as
  // 70000.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  *port = std::stoi(digits);
  return *port >= 1 && *port <= 65535;
}

Preflight CheckSetup(const CM_settings& s, int wait_ms) {
  Preflight out;
  std::vector<Probe> probes;
  const bool proxy = s.UseSocks5 != 0;
  const bool dns_through_proxy = proxy && s.UseMapping == 0;
  std::mt19937 rng(static_cast<unsigned>(Clock::now().time_since_epoch().count()));
  if (!dns_through_proxy) {
    for (const char* server : {s.PrimaryDNS, s.SecondaryDNS}) {
      if (server[0] == '\0') continue;
      probes.emplace_back();
      probes.back().name = server;
      StartDns(server, &probes.back(), static_cast<uint16_t>(rng()));
    }
  }
  if (proxy) {
    probes.emplace_back();
    probes.back().name = std::string(s.Socks5Addr) + ":" + std::to_string(s.Socks5Port);
    probes.back().dns = false;
    StartProxy(s, &probes.back());
  }
  // Taken after all probes have started, so slow name lookups do not shorten the wait for answers.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<Probe*> waiting;
    // The pointers in `waiting` stay valid because `probes` no longer grows from here on.
    for (Probe& p : probes) {
      if (p.answered || !p.failure.empty() || p.fd < 0) continue;
      fds.push_back(pollfd{p.fd, static_cast<short>(p.connecting ? POLLOUT : POLLIN), 0});
      waiting.push_back(&p);
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (fds.empty() || left <= 0) break;
    // A timeout or a signal goes back to the top, where the time left is computed anew.
    if (poll(fds.data(), fds.size(), static_cast<int>(left)) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (waiting[i]->connecting) GreetProxy(s, waiting[i]);
      else ReadAnswer(s, waiting[i]);
    }
  }
  bool any_dns = false, dns_ok = false;
  for (Probe& p : probes) {
    if (p.fd >= 0) close(p.fd);
    if (p.answered) {
      if (p.dns) any_dns = dns_ok = true;
      continue;
    }
    // Whole seconds: a wait of 2500 ms is shown as 2.
    if (p.failure.empty()) p.failure = Format(kTxtSetupNoAnswer, {std::to_string(wait_ms / 1000)});
    if (p.dns) {
      any_dns = true;
      out.warnings.push_back(Format(kTxtWarnDnsServer, {p.name, p.failure}));
    } else {
      out.warnings.push_back(Format(kTxtWarnProxy, {p.name, p.failure}));
      out.blocking = out.warnings.back();
    }
  }
  // One answering server is enough. This also holds when no server is configured, as there is then
  // no probe to set dns_ok.
  if (!dns_through_proxy && !dns_ok) {
    out.warnings.push_back(Text(kTxtWarnNoDns));
    // A proxy failure found above keeps its place as the blocking reason.
    if (out.blocking.empty()) out.blocking = out.warnings.back();
  }
  (void)any_dns;
  return out;
}

}  // namespace ambrelle
