// The address the catch-all probe asks for: a local part that no one has,
// at the domain of the address that was accepted.
#pragma once

#include <string>

namespace verdict {

// Length of the random part of a probe's local part.
constexpr int kProbeRandomChars = 26;

// "zz" and 26 random letters and digits from the system's random source
// (about 134 bits: unguessable, and far from any real mailbox name), "@",
// then the domain of `address` (the text after its last "@"). "" when the
// address has no domain.
std::string ProbeAddress(const char* address);

// The domain part of `address` (after its last "@"), "" when none.
std::string DomainPart(const char* address);

}  // namespace verdict
