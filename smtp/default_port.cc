/*
 * Holds the process-wide SMTP port, 25 until changed; a port outside 1 to 65535 leaves the old one
 * standing.
 */
#include <atomic>

#include "orblib/extensions.h"

namespace {

constexpr int kStandardSmtpPort = 25;
std::atomic<int> default_smtp_port{kStandardSmtpPort};

}  // namespace

void SetDefaultSmtpPort(int port) {
  if (port < 1 || port > 65535) return;
  default_smtp_port.store(port, std::memory_order_relaxed);
}

int GetDefaultSmtpPort() { return default_smtp_port.load(std::memory_order_relaxed); }
