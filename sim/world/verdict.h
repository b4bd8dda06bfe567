// What a client that follows the usual verification dialogue (MX query,
// greeting, HELO, MAIL FROM, RCPT TO, RSET, QUIT) should conclude about an
// address of a world, with a one-line reason. Benchmarks use it to check
// every result; the demo's sample list is checked against it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/world/world.h"

namespace mailsim {

// Named like the library's results.
enum class Verdict { kExist, kBadSyntax, kNotExistDns, kNotExistSmtp, kUnknown };
const char* VerdictName(
    Verdict v);  // "Exist", "BadSyntax", "NotExistDns", "NotExistSmtp", "Unknown"

struct Expectation {
  Verdict verdict = Verdict::kUnknown;
  std::string why;
  // The answer only comes when the client gives up waiting (its time-out):
  // a silent exchanger or a DNS server that never answers.
  bool waits_for_timeout = false;
};

struct PredictOptions {
  bool greylist_passed = false;  // a retry after the greylisting delay
  bool only_one_smtp = false;    // only the first exchanger is asked
};

// `address` is a bare address, "mailbox@domain".
Expectation Predict(const World& world, const std::string& address,
                    const PredictOptions& options = {});

struct SampleAddress {
  std::string address;
  Expectation expected;  // of a first check
};

// `count` addresses of the world, drawn with `seed`: about 7 in 10 are
// listed mailboxes (or any mailbox of a domain without a list), 2 in 10
// unknown mailboxes, 1 in 10 in a domain that does not exist. Addresses that
// only end at a client's time-out are left out. Empty for a world without
// domains.
std::vector<SampleAddress> SampleAddresses(const World& world, size_t count, uint64_t seed);

}  // namespace mailsim
