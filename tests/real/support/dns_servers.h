// Real DNS servers from Debian for the tests, on loopback: NSD serving a
// folder of test zones and unbound in front of it as a forwarding resolver.
// Each runs in the foreground with its own configuration and files in a
// temporary folder and is stopped by its own process id when the object
// goes away.
#pragma once

#include <string>

#include "tests/real/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace real_servers {

class DnsServers {
 public:
  // `zone_dir` holds nsd.conf.in (and unbound.conf.in for the resolver) and
  // the zone files they name (@ZONES@ in the templates).
  explicit DnsServers(std::string zone_dir);
  ~DnsServers();
  DnsServers(const DnsServers&) = delete;
  DnsServers& operator=(const DnsServers&) = delete;

  // Whether nsd, and unbound too when `with_resolver`, are installed.
  static bool Installed(bool with_resolver);

  // Starts NSD, and unbound when `with_resolver`. Empty when they answer;
  // otherwise why not (a program missing, a server that did not come up).
  std::string Start(bool with_resolver);

  // "127.0.0.1:PORT" of each server.
  std::string nsd_spec() const;
  std::string unbound_spec() const;

 private:
  std::string StartOne(const std::string& program, const std::string& conf_name,
                       const std::string& log_name, ServerProcess* process, int* port);

  const std::string zone_dir_;
  orblib_test::TempDir dir_{"orblib-real-dns"};
  ServerProcess nsd_;
  ServerProcess unbound_;
  int nsd_port_ = 0;
  int unbound_port_ = 0;
};

}  // namespace real_servers
