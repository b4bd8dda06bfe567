#include "transport/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

void FormatIPv4(uint32_t addr, char* out) {
  const auto* b = reinterpret_cast<const unsigned char*>(&addr);
  // Each octet is at most 3 digits: 15 characters + NUL always fit in 16.
  int pos = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned v = b[i];
    if (v >= 100) out[pos++] = static_cast<char>('0' + v / 100);
    if (v >= 10) out[pos++] = static_cast<char>('0' + v / 10 % 10);
    out[pos++] = static_cast<char>('0' + v % 10);
    if (i < 3) out[pos++] = '.';
  }
  out[pos] = '\0';
}

uint16_t SwapPort(uint16_t value) { return static_cast<uint16_t>((value >> 8) | (value << 8)); }

uint32_t ResolveHost(const char* name) {
  if (name == nullptr) return kNoAddress;
  // A dotted address is taken as it stands. (A reverse lookup followed by
  // taking the first address of its answer would give the same address back
  // here, at the cost of a blocking DNS query per connection.)
  in_addr a{};
  if (inet_aton(name, &a) != 0) return a.s_addr;
  if (name[0] == '\0') return kNoAddress;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return kNoAddress;
  uint32_t found = reinterpret_cast<const sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(res);
  return found;
}

uint16_t SplitHostPort(const char* spec, uint16_t default_port, char* host_out, uint16_t* port_out,
                       int host_size) {
  if (spec == nullptr) spec = "";
  const char* colon = std::strchr(spec, ':');
  if (host_out != nullptr && host_size > 0) {
    size_t len = colon ? static_cast<size_t>(colon - spec) : std::strlen(spec);
    if (len > static_cast<size_t>(host_size - 1)) len = static_cast<size_t>(host_size - 1);
    std::memcpy(host_out, spec, len);
    host_out[len] = '\0';
  }
  uint16_t port = default_port;
  if (colon != nullptr && colon[1] != '\0') {
    // atoi-like: blanks, a sign, digits up to the first non-digit (the next
    // colon among them); counted modulo 65536, which is all that is kept.
    const char* p = colon + 1;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = (*p++ == '-');
    uint32_t value = 0;
    bool zero = true;  // the number read is 0 (before its cut to 16 bits)
    while (*p >= '0' && *p <= '9') {
      if (*p != '0') zero = false;
      value = (value * 10 + static_cast<uint32_t>(*p++ - '0')) & 0xFFFFu;
    }
    if (negative) value = (0x10000u - value) & 0xFFFFu;
    // Only a number of 0 means "no port": 65536 is a number, cut to port 0.
    if (!zero) port = static_cast<uint16_t>(value);
  }
  if (port_out != nullptr) *port_out = port;
  return port;
}

uint32_t ResolveHostSpec(const char* spec, uint16_t default_port, uint16_t* port_out) {
  char host[kHostTextSize];
  SplitHostPort(spec, default_port, host, port_out, sizeof host);
  return ResolveHost(host);
}

sockaddr_in IPv4SocketAddress(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}
