// Real DNS servers from Debian for the tests, on loopback: NSD serving the
// test zones (test.zone, reverse.zone beside this file) and unbound in front
// of it as a forwarding resolver. Each runs in the foreground with its own
// configuration and files in a temporary folder and is stopped by its own
// process id when the object goes away.
#pragma once

#include <string>
#include <sys/types.h>

#include "tests/support/temp_dir.h"

namespace real_dns {

// Where nsd / unbound are installed; "" when missing.
std::string FindProgram(const char* name);

// Runs the test process in a network namespace of its own with only
// loopback, when the system allows it (root). Returns whether it does.
// Call before any thread is started.
bool IsolateNetwork();

class RealDnsServers {
 public:
  RealDnsServers();
  ~RealDnsServers();
  RealDnsServers(const RealDnsServers&) = delete;
  RealDnsServers& operator=(const RealDnsServers&) = delete;

  // Starts NSD, and unbound when `with_resolver`. False, with error()
  // telling why, when a program is missing or a server did not come up.
  bool Start(bool with_resolver);
  const std::string& error() const { return error_; }

  // "127.0.0.1:PORT" of each server.
  std::string nsd_spec() const;
  std::string unbound_spec() const;

 private:
  bool StartOne(const std::string& program, const std::string& conf_template,
                const std::string& conf_name, const std::string& extra_flag, bool unbound,
                pid_t* pid, int* port);
  void Stop(pid_t* pid);
  std::string ReadLog(const std::string& name) const;

  orblib_test::TempDir dir_;
  std::string error_;
  pid_t nsd_pid_ = -1;
  pid_t unbound_pid_ = -1;
  int nsd_port_ = 0;
  int unbound_port_ = 0;
};

}  // namespace real_dns
