// A running simulated mail world: the DNS server and every exchanger of a
// WorldSpec, in this process. This is what tests, benchmarks and
// `ambrelle demo` start; the mailsim program is a thin shell around it.
//
//   mailsim::MailWorld world;
//   std::string error;
//   if (!world.Start(mailsim::DemoWorld().spec, {}, &error)) ...
//   // point the library at world.dns_endpoint() and world.smtp_port()
//   world.Stop();   // or let the destructor do it
//
// Start, Stop and the accessors may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "sim/world/counters.h"
#include "sim/world/smtp_server.h"
#include "sim/world/world.h"
#include "sim/world/world_spec.h"

namespace mailsim {

struct ServerOptions {
  std::string dns_address = "127.0.0.1";
  int dns_port = 0;               // 0: a free port
  int smtp_port = kSmtpPortFree;  // a port, kSmtpPortFree or kSmtpPortAuto (25 as root)
  int smtp_threads = 2;
};

class DnsServer;

class MailWorld {
 public:
  MailWorld();
  ~MailWorld();  // stops
  MailWorld(const MailWorld&) = delete;
  MailWorld& operator=(const MailWorld&) = delete;

  // Checks the world, binds every socket and starts serving. False (with
  // a one-line reason) when the world is invalid, a port cannot be bound,
  // or it is already running.
  bool Start(const WorldSpec& spec, const ServerOptions& options, std::string* error);
  // Closes every socket and session; returns once the server threads have
  // ended (a few milliseconds, whatever the sessions are doing).
  void Stop();

  bool running() const;
  std::string dns_address() const;
  uint16_t dns_port() const;
  std::string dns_endpoint() const;  // "127.0.0.1:5353", as the library's DNS settings take it
  uint16_t smtp_port() const;        // the port of every exchanger
  std::shared_ptr<const World> world() const;
  CounterSnapshot counters() const;  // counts since this object was made

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const World> world_;
  Counters counters_;
  std::unique_ptr<Greylist> greylist_;
  std::unique_ptr<DnsServer> dns_;
  std::unique_ptr<SmtpServer> smtp_;
  std::string dns_address_;
  uint16_t dns_port_ = 0;
  uint16_t smtp_port_ = 0;
};

// Raises this process's soft limit on open descriptors to at least `want`
// (at most the hard limit). A world with a thousand sessions and a client
// with a thousand connections in one process need more than the usual 1024.
// Returns the limit in force afterwards.
uint64_t RaiseFileLimit(uint64_t want);

}  // namespace mailsim
