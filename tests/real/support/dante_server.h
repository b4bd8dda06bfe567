// A private dante (Debian's dante-server) for the tests on one loopback
// port, from the template tests/real/dante/danted.conf.in: CONNECT and UDP
// ASSOCIATE between loopback addresses, without authentication or with a
// user name and password.
#pragma once

#include <string>

#include "tests/real/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace real_servers {

class DanteServer {
 public:
  // The fixture account that method "username" accepts (test_account.txt).
  static constexpr char kUser[] = "orbtest";
  static constexpr char kPassword[] = "orb-Test-5";

  // The server program (Debian calls it danted, upstream sockd); "" when
  // it is not installed.
  static std::string FindBinary();

  // `method`: "none" or "username". With "username" dante checks the
  // fixture account, which exists only in a mount namespace of dante's own
  // (the system's account files are never touched; needs root). Empty when
  // it accepts on its port; otherwise why not.
  std::string Start(const std::string& method);
  void Stop();

  int port() const { return port_; }
  std::string spec() const;
  std::string log() const;

 private:
  orblib_test::TempDir dir_{"orblib-dante"};
  ServerProcess process_;
  int port_ = 0;
};

}  // namespace real_servers
