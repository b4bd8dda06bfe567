// Unpredictable query identifiers and local ports (RFC 5452): a resolver
// whose identifier and port can be guessed accepts forged replies.
#pragma once

#include <cstdint>

// A 16-bit query identifier from the system's random source.
uint16_t RandomQueryId();
// A random port from the system's ephemeral range
// (/proc/sys/net/ipv4/ip_local_port_range, else 49152-65535).
uint16_t RandomEphemeralPort();
