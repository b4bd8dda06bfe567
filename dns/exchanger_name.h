// Host texts that come from DNS answers. A DNS server (or anyone who can
// forge its replies) chooses them, so before one is dialled it must be what
// a mail exchanger's name can be: a host name, or a dotted IPv4 address.
// Anything else (a ":port" suffix, a bare number the resolver would read as
// an address, control characters) is never dialled and never logged as it
// stands.
#pragma once

#include <cstddef>

namespace dns {

// True for a host name (labels of ASCII letters, digits and hyphens joined
// by dots, at most 253 characters, a final dot allowed) whose last label is
// not all digits, and for a dotted IPv4 address of four decimal parts 0-255
// without leading zeros. `length` bytes of `name` count; a NUL among them
// makes it false.
bool IsDiallableExchangerName(const char* name, size_t length);

// Writes the first `length` bytes of `text` into `out` (`size` bytes,
// always NUL-terminated, cut to fit) with every byte outside printable
// ASCII, and the backslash, as \xHH, so that it can go into a log line.
void ShowUntrustedText(const char* text, size_t length, char* out, size_t size);

}  // namespace dns
