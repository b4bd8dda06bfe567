// What a client that follows the usual verification dialogue (MX query,
// greeting, HELO, MAIL FROM, RCPT TO, RSET, QUIT) should conclude about an
// address of a world, with a one-line reason. Benchmarks use it to check
// every result; the demo's sample list is checked against it.
#pragma once

#include <string>

#include "sim/world/world.h"

namespace mailsim {

// Named like the library's results.
enum class Verdict { kExist, kBadSyntax, kNotExistDns, kNotExistSmtp, kUnknown };
const char* VerdictName(Verdict v);  // "Exist", "BadSyntax", "NotExistDns", "NotExistSmtp", "Unknown"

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
Expectation Predict(const World& world, const std::string& address, const PredictOptions& options = {});

}  // namespace mailsim
