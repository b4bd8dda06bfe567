// A private Postfix (Debian's postfix) for the tests: its own configuration,
// queue and data folders under a temporary folder, filled in from the
// templates in tests/real/postfix (alice and bob exist, grey is greylisted,
// full is over quota, everyone else at orblib.test is unknown), smtpd on two
// loopback ports (one with VRFY disabled), the master in the foreground.
// Nothing is ever delivered. The master wants root.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tests/real/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace real_servers {

class PostfixServer {
 public:
  // `templates`: the folder of tests/real with main.cf(.in), master.cf(.in),
  // mailboxes and recipient_access; `extra`: placeholders besides @DIR@,
  // @PORT@ and @PORT_NOVRFY@ (such as a policy service's port).
  explicit PostfixServer(std::string templates = "postfix",
                         std::vector<std::pair<std::string, std::string>> extra = {})
      : templates_(std::move(templates)), extra_(std::move(extra)) {}

  // Empty when Postfix is installed and this process may run it (root);
  // otherwise why not.
  static std::string Unavailable();

  // Empty when it runs and accepts on both ports; otherwise why not.
  std::string Start();
  void Stop();

  int port() const { return port_; }
  int port_novrfy() const { return port_novrfy_; }

  // The instance's mail log.
  std::string Log() const;
  // Waits (at most 10 s) until the log holds `count` lines containing
  // `text`; *log is the log as last read.
  bool WaitForLog(const std::string& text, int count, std::string* log) const;

 private:
  std::string templates_;
  std::vector<std::pair<std::string, std::string>> extra_;
  orblib_test::TempDir dir_{"orblib-postfix"};
  ServerProcess master_;
  int port_ = 0;
  int port_novrfy_ = 0;
};

}  // namespace real_servers
