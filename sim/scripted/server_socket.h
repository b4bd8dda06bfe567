// The sockets a scripted server starts with, shared by the TCP and the UDP
// script servers: one bound to a loopback address on a port the system
// picks, and the eventfd that wakes the server's loop when it stops.
#pragma once

#include <cstdint>

namespace sim {

// Binds a socket of `type` (SOCK_STREAM: with SO_REUSEADDR, listening with a
// backlog of 64; SOCK_DGRAM) to `address`, a dotted IPv4 text, and makes the
// stop eventfd. True with both descriptors and the bound port; false with
// nothing left open.
bool OpenServerSocket(const char* address, int type, int* fd_out, int* stop_fd_out,
                      uint16_t* port_out);

}  // namespace sim
