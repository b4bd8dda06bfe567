// What one SMTP reply says: its RFC 3463 enhanced status code, and the
// reason and outcome it gives at each step of the dialogue.
//
// The answer to RCPT TO keeps the classic mapping (250/251 exists, 550-553
// does not exist, anything else undetermined, block lists and "over quota"
// undetermined) except where the reply itself says that it is not about the
// mailbox: a full mailbox (552, X.2.2), a policy about the checking host
// (X.7.x; HELO, PTR, dynamic-address and block-list phrases) or a refused
// relay. Those become undetermined for every host, because taking them as
// "does not exist" deletes live addresses. With `read_enhanced_codes` an
// enhanced code can also make a reply outside 550-553 definite: X.1.x about
// the mailbox or its address, and X.2.1 (disabled), say it does not exist.
#pragma once

#include <cstdint>

#include "verdict/reason.h"

namespace verdict {

enum class Step { kGreeting, kHelo, kMailFrom, kRcpt };

struct EnhancedCode {
  int klass = 0;    // 2, 4 or 5; 0 when the reply carries none
  int subject = 0;  // 0-999
  int detail = 0;   // 0-999
};

struct ReplyVerdict {
  int outcome = 2;  // for kRcpt: 1 exists, 0 does not exist, 2 undetermined
  Reason reason = Reason::kUndetermined;
  int reply_code = 0;
  EnhancedCode enhanced;
};

// The enhanced code right after the reply code of the first line ("550
// 5.1.1 ..." or "550-5.1.1 ..."). Only a code whose class matches the reply
// code's first digit counts (RFC 2034); else klass is 0.
EnhancedCode ParseEnhancedCode(const char* reply);
// "5.1.1" into `out` (`size` bytes); "" when klass is 0.
void FormatEnhancedCode(const EnhancedCode& code, char* out, int size);

// The verdict of a reply at `step`. `reply` is the server's text (any case).
ReplyVerdict ClassifyReply(const char* reply, Step step, bool read_enhanced_codes);

}  // namespace verdict
