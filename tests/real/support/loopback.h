// Loopback ports for the real servers, and the network namespace the tests
// can put themselves in so that nothing a server does leaves the machine.
#pragma once

#include <string>

namespace real_servers {

// A port of 127.0.0.1 nobody listens on for TCP right now; 0 when none
// could be had.
int FreeTcpPort();

// A port of 127.0.0.1 free for UDP and TCP alike (a DNS server takes both);
// 0 when none could be had.
int FreeUdpTcpPort();

// Whether something accepts TCP connections on 127.0.0.1:`port`.
bool AcceptsTcp(int port);

// "127.0.0.1:PORT".
std::string LoopbackSpec(int port);

// Runs the test process in a network namespace of its own with only
// loopback, when the system allows it (root). Returns whether it does.
// Call before any thread is started.
bool IsolateNetwork();

}  // namespace real_servers
