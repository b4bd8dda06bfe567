/*
 * Builds a probe by taking the domain of the accepted address and putting a newly drawn local part
 * before it.
 */
#include "verdict/probe_address.h"

#include <sodium.h>

#include <cstring>

namespace verdict {

std::string DomainPart(const char* address) {
  if (address == nullptr) return std::string();
  // The last "@" counts, since a quoted local part may hold one too: "a@b"@example.org gives
  // example.org.
  const char* at = std::strrchr(address, '@');
  return at != nullptr ? std::string(at + 1) : std::string();
}

std::string ProbeAddress(const char* address) {
  const std::string domain = DomainPart(address);
  if (domain.empty()) return std::string();
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string local = "zz";
  // sizeof counts the terminating zero, so the minus 1 leaves 36 equally likely characters.
  for (int i = 0; i < kProbeRandomChars; ++i)
    local += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return local + "@" + domain;
}

}  // namespace verdict
