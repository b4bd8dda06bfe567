// Address helpers shared by the sockets and the DNS side.
//
// Addresses are IPv4 only. A 32-bit address is always in network order
// (first octet in the lowest-addressed byte); kNoAddress (all ones) means that
// no address was found, so it never names a real peer. A host text names a
// host (dotted address or host name), optionally followed by a colon and a
// decimal port: "mx.example.org:2525".
#pragma once

#include <netinet/in.h>

#include <cstdint>

// All ones: "not found". The dotted text 255.255.255.255 is refused the same way.
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
// Size of the host text fields of the layers above (299 characters + NUL).
constexpr int kHostTextSize = 300;

// Writes `addr` (network order) as "a.b.c.d", first octet first, into `out`
// (at least 16 bytes).
void FormatIPv4(uint32_t addr, char* out);

// Swaps the two bytes of a 16-bit value: host to network order and back.
uint16_t SwapPort(uint16_t value);

// The IPv4 address (network order) of a dotted text (any form inet_aton
// accepts) or of a host name; kNoAddress when there is none.
uint32_t ResolveHost(const char* name);

// Splits a host text. `host_out` receives the text before the first
// colon (cut to host_size - 1 characters), `*port_out` the port: the decimal
// number between the first colon and the next one (leading blanks and a sign
// allowed, reading stops at the first non-digit, only the low 16 bits are
// kept); no number, or 0, gives `default_port` (a number such as 65536 is
// not 0: it gives port 0). Returns the port as well.
// Either output may be null.
uint16_t SplitHostPort(const char* spec, uint16_t default_port, char* host_out, uint16_t* port_out,
                       int host_size = kHostTextSize);

// The IPv4 address (network order) of the host a host text names, with
// its port in `*port_out` (as SplitHostPort gives it); kNoAddress when the
// host is not found.
uint32_t ResolveHostSpec(const char* spec, uint16_t default_port, uint16_t* port_out);

// An IPv4 socket address: `addr` in network order, `port` in host order.
sockaddr_in IPv4SocketAddress(uint32_t addr, uint16_t port);
