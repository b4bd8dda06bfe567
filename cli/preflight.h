// Checks of the run's setup before the first address is asked: do the DNS
// servers answer, does the Socks5 proxy accept. A run whose setup is broken
// would otherwise give a list of Unknowns and exit 0 without a word.
#pragma once

#include <string>
#include <vector>

class CM_settings;

namespace ambrelle {

struct Preflight {
  std::vector<std::string> warnings;  // one line each, without "ambrelle: "
  // Set when no check can succeed as things are: no DNS server answers, or
  // the proxy every connection goes through refuses. Empty otherwise.
  std::string blocking;
};

// Asks each DNS server (PrimaryDNS, SecondaryDNS) one question, and greets
// the proxy when one is used, waiting `wait_ms` at most for all of them at
// once. DNS that goes through the proxy is not asked directly.
Preflight CheckSetup(const CM_settings& settings, int wait_ms);

// Splits "host[:port]" (port 53 when none). False when the port is not a
// number from 1 to 65535.
bool SplitServer(const std::string& text, int default_port, std::string* host, int* port);

}  // namespace ambrelle
