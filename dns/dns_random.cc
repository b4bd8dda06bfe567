/*
 * Draws 32-bit values from getrandom and narrows them to query identifiers and local ports. The
 * port range is read from the system once, at the first port request, and kept for the life of the
 * process.
 */
#include "dns/dns_random.h"

#include <sys/random.h>

#include <atomic>
#include <chrono>
#include <cstdio>

namespace {

uint32_t Random32() {
  uint32_t value = 0;
  if (getrandom(&value, sizeof value, 0) == static_cast<ssize_t>(sizeof value)) return value;
  // getrandom can't fail on a booted Linux system with a valid buffer; keep
  // a non-constant value should it ever do.
  static std::atomic<uint32_t> fallback{0x9E3779B9u};
  uint32_t x = fallback.fetch_add(0x6D2B79F5u) ^
               static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  return x;
}

struct PortRange {
  uint32_t low = 49152;
  uint32_t high = 65535;
};

PortRange ReadPortRange() {
  PortRange range;
  FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  if (f == nullptr) return range;
  unsigned low = 0, high = 0;
  // Bounds checked here let RandomEphemeralPort rely on low <= high <= 65535: its span is never 0
  // and its sum fits 16 bits.
  if (fscanf(f, "%u %u", &low, &high) == 2 && low >= 1024 && low <= high && high <= 65535) {
    range.low = low;
    range.high = high;
  }
  fclose(f);
  return range;
}

}  // namespace

uint16_t RandomQueryId() { return static_cast<uint16_t>(Random32() & 0xFFFF); }

uint16_t RandomEphemeralPort() {
  static const PortRange range = ReadPortRange();
  // Both ends count: 49152-65535 gives 16384, so the remainder 0-16383 reaches 65535 at most.
  const uint32_t span = range.high - range.low + 1;
  return static_cast<uint16_t>(range.low + Random32() % span);
}
