// The reason of a verdict: one word from a fixed vocabulary that says why a
// check ended as it did. The classic result (Exist, Not exist, Unknown ...)
// stays what it always was; the reason refines it, so that a user can act on
// a row without reading the server's text. The words are English, lower
// case and never translated: they are column values, not texts for people.
#pragma once

#include <cstdint>

namespace verdict {

enum class Reason : int32_t {
  kNone = 0,          // no check has ended yet
  kMailboxExists,     // an exchanger accepted the mailbox
  kMailboxMissing,    // an exchanger said the mailbox does not exist
  kCatchAll,          // accepted, but the domain accepts any local part
  kMailboxFull,       // the mailbox exists and is over its quota
  kMailboxDisabled,   // the mailbox exists no more (X.2.1)
  kGreylisted,        // a temporary refusal that asks us to come back
  kSenderBlocked,     // a block list or a policy about the checking host
  kDynamicIp,         // the checking host's address looks dynamic to them
  kRelayRefused,      // the exchanger does not take mail for this domain
  kNullMx,            // the domain publishes that it accepts no mail
  kNoDomain,          // DNS says the domain does not exist
  kNoMailServers,     // DNS gave no usable mail server
  kDnsFailure,        // DNS gave no answer that could be read
  kDnsTimeout,        // no DNS server answered
  kMxUnreachable,     // no exchanger could be reached
  kSmtpTimeout,       // an exchanger stopped answering
  kProtocolError,     // an exchanger broke the dialogue
  kProxyFailure,      // the Socks5 proxy refused or failed
  kSyntax,            // the address is not valid
  kStopped,           // the check was stopped
  // Beyond the first list, for cases that needed a word of their own:
  kTemporaryFailure,  // a temporary answer (4xx) that says no more
  kUndetermined,      // a permanent answer that is not about the mailbox
  kCheckTimeout,      // the check ran out of its Timeout setting
  kFiltered,          // the host's import filters left the line out
  kStartFailure,      // the check could not be started
};

constexpr int kReasonCount = static_cast<int>(Reason::kStartFailure) + 1;

// The word of `reason` ("mailbox_exists" ...), "" for kNone, and "" for a
// value outside the vocabulary.
const char* ReasonName(Reason reason);
const char* ReasonName(int32_t reason);

}  // namespace verdict
