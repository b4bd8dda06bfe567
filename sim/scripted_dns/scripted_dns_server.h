// ScriptedDnsServer: a DNS server on a loopback UDP port that is told, query
// by query, what to send back: a well-formed reply, bytes of any shape,
// several datagrams, datagrams from a second socket (a stranger), or nothing.
// It runs one thread of its own and records every query it received.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/scripted_dns/dns_wire_builder.h"

namespace scripted_dns {

// One datagram to send in answer to a query.
struct Datagram {
  enum Source {
    kServer,           // from the server's own socket (the proper reply)
    kStrangerPort,     // from another port of the server's address
    kStrangerAddress,  // from another loopback address (the stranger address)
  };
  Bytes data;
  Source source = kServer;
};

// What to do with one query: send these datagrams, in order (none: silence).
struct Action {
  std::vector<Datagram> datagrams;

  static Action Silence() { return Action{}; }
  static Action Reply(Bytes data, Datagram::Source source = Datagram::kServer) {
    Action a;
    a.datagrams.push_back(Datagram{std::move(data), source});
    return a;
  }
  Action& Then(Bytes data, Datagram::Source source = Datagram::kServer) {
    datagrams.push_back(Datagram{std::move(data), source});
    return *this;
  }
};

// Decides the action for the n-th query (0-based, counted over the server's
// life) that arrived.
using Script = std::function<Action(const Query& query, int n)>;

// Scripts for common cases.
Script SilentScript();
Script RcodeScript(int rcode);
// MX answers (preference, exchange) for every query.
Script MxScript(std::vector<std::pair<uint16_t, std::string>> mx);

class ScriptedDnsServer {
 public:
  // Listens on `address`:`port` (0: an ephemeral port). Strangers send from
  // another port of `address`, or from `stranger_address`.
  explicit ScriptedDnsServer(Script script, const std::string& address = "127.0.0.1",
                             uint16_t port = 0, const std::string& stranger_address = "127.0.0.2");
  ~ScriptedDnsServer();
  ScriptedDnsServer(const ScriptedDnsServer&) = delete;
  ScriptedDnsServer& operator=(const ScriptedDnsServer&) = delete;

  // False when the sockets could not be set up.
  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }
  const std::string& address() const { return address_; }
  // "address:port", the form the resolver's server settings take.
  std::string spec() const { return address_ + ":" + std::to_string(port_); }

  void SetScript(Script script);
  int query_count() const;
  std::vector<Query> queries() const;
  // Waits until at least `n` queries arrived; false on time-out.
  bool WaitForQueries(int n, std::chrono::milliseconds timeout) const;

 private:
  void Run();
  void Handle(const uint8_t* data, size_t length, const void* from, unsigned from_len);

  std::string address_;
  uint16_t port_ = 0;
  int fd_ = -1;
  int stranger_port_fd_ = -1;
  int stranger_addr_fd_ = -1;
  int wake_[2] = {-1, -1};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Script script_;
  std::vector<Query> queries_;
  std::thread thread_;
};

}  // namespace scripted_dns
