/*
 * Starts and stops the DNS and SMTP servers as one unit over a shared, immutable World. Start
 * builds everything in locals and moves it into the members only once both servers run, so a
 * failed Start leaves the object as it was. mu_ guards the members, and accessors wait while Start
 * is in progress.
 */
#include "sim/world/mail_world.h"

#include <sys/resource.h>

#include "sim/world/dns_server.h"

namespace mailsim {

MailWorld::MailWorld() = default;

MailWorld::~MailWorld() {
  Stop();
}

bool MailWorld::Start(const WorldSpec& spec, const ServerOptions& options, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (smtp_) {
    if (error) *error = "the world is already running";
    return false;
  }
  // Checked before the cast to uint16_t below, where 65536 would turn into 0 and pick a free port.
  if (options.dns_port < 0 || options.dns_port > 65535) {
    if (error) *error = "bad DNS port " + std::to_string(options.dns_port);
    return false;
  }
  uint32_t dns_addr = 0;
  if (!ParseIpv4(options.dns_address, &dns_addr) || !IsLoopback(dns_addr)) {
    if (error) *error = "the DNS address must be a loopback address, not " + options.dns_address;
    return false;
  }
  std::string why;
  std::shared_ptr<const World> world = World::Build(spec, &why);
  if (!world) {
    if (error) *error = "bad world: " + why;
    return false;
  }
  // Done before binding, since each exchanger takes a listening socket of its own: 10 exchangers
  // ask for 4106 descriptors.
  RaiseFileLimit(world->exchangers().size() + 4096);

  // Declared before the SMTP server, which keeps a raw pointer to it, so a failed Start destroys
  // it last.
  auto greylist = std::make_unique<Greylist>();
  auto dns = std::make_unique<DnsServer>(world, &counters_);
  if (!dns->Start(options.dns_address, static_cast<uint16_t>(options.dns_port), error))
    return false;
  auto smtp = std::make_unique<SmtpServer>(world, greylist.get(), &counters_);
  if (!smtp->Start(options.smtp_port, options.smtp_threads, error)) {
    dns->Stop();
    return false;
  }
  world_ = std::move(world);
  greylist_ = std::move(greylist);
  dns_ = std::move(dns);
  smtp_ = std::move(smtp);
  dns_address_ = options.dns_address;
  dns_port_ = dns_->port();
  smtp_port_ = smtp_->port();
  return true;
}

void MailWorld::Stop() {
  std::unique_ptr<DnsServer> dns;
  std::unique_ptr<SmtpServer> smtp;
  std::unique_ptr<Greylist> greylist;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taken out under the lock but stopped outside it, so accessors need not wait for the threads
    // to join. A second Stop finds null pointers and does nothing. The world, address and ports
    // keep their last values.
    dns = std::move(dns_);
    smtp = std::move(smtp_);
    greylist = std::move(greylist_);
  }
  if (smtp) smtp->Stop();
  if (dns) dns->Stop();
}

bool MailWorld::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return smtp_ != nullptr;
}

std::string MailWorld::dns_address() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dns_address_;
}

uint16_t MailWorld::dns_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dns_port_;
}

std::string MailWorld::dns_endpoint() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dns_address_ + ":" + std::to_string(dns_port_);
}

uint16_t MailWorld::smtp_port() const {
  std::lock_guard<std::mutex> lock(mu_);
  return smtp_port_;
}

std::shared_ptr<const World> MailWorld::world() const {
  std::lock_guard<std::mutex> lock(mu_);
  return world_;
}

CounterSnapshot MailWorld::counters() const {
  return counters_.Snapshot();
}

uint64_t RaiseFileLimit(uint64_t want) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < want) {
    rlim_t target = want;
    // With a soft limit of 1024, a hard limit of 4096 and a want of 5096, the target is 4096.
    if (limit.rlim_max != RLIM_INFINITY && target > limit.rlim_max) target = limit.rlim_max;
    limit.rlim_cur = target;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back because setrlimit may fail; the result is then the old limit.
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : limit.rlim_cur;
}

}  // namespace mailsim
