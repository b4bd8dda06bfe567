/*
 * Reads one SMTP reply and turns it into an outcome and a reason. ClassifyReply takes the reply
 * code and the enhanced code from the original text, then lower-cases a copy for the phrase
 * searches. An answer to RCPT goes on to ClassifyRcpt, which can settle whether the mailbox
 * exists; at the other steps the outcome stays 2 and only the reason varies. Both paths share
 * PolicyReason. The tests run in a fixed order and the first match wins, so moving one changes
 * verdicts.
 */
#include "verdict/reply_verdict.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace verdict {

namespace {

// Phrases, lower case; replies are lower-cased before the search.
constexpr const char* kBlockListPhrases[] = {
    "spamhaus.org", "spamcop.net", "sorbs.net", "host is blacklisted", "spam received from your",
    "blocked using", "blacklisted", "blocklisted", "block list", "blocklist", "blacklist",
    "banned sending ip", "client host rejected", "sender address rejected", "your ip",
    "sending ip", "poor reputation", "bad reputation",
};
constexpr const char* kPtrPhrases[] = {
    "ptr record", "reverse dns", "reverse lookup", "rdns", "reverse hostname",
    "cannot find your hostname", "reverse name",
};
constexpr const char* kHeloPhrases[] = {
    "helo command rejected", "ehlo command rejected", "invalid helo", "helo name", "bad helo",
};
constexpr const char* kDynamicPhrases[] = {
    "dynamically assigned", "dynamic ip", "dynamic address", "dial-up", "dialup", "residential",
};
constexpr const char* kRelayPhrases[] = {
    "relay access denied", "relaying denied", "relay not permitted", "not permitted to relay",
    "unable to relay", "relay denied", "relaying not allowed", "we do not relay",
};
constexpr const char* kGreylistPhrases[] = {
    "greylist", "graylist", "grey-list", "gray-list", "greylisted", "try again later",
    "please retry later", "retry later", "try later", "temporarily deferred",
};
constexpr const char* kFullPhrases[] = {
    "over quota", "quota exceeded", "mailbox full", "mailbox is full", "mailbox size limit",
    "exceeded storage", "insufficient storage", "out of storage",
};
constexpr const char* kDisabledPhrases[] = {
    "disabled", "deactivated", "inactive", "suspended", "no longer active",
};

// A phrase matches anywhere in the text, even inside a longer word: "greylist" also finds
// "greylisting". The text must be lower-cased already. N comes from the array, so a list can grow
// without a count to update.
template <size_t N>
bool HasAny(const std::string& text, const char* const (&phrases)[N]) {
  for (const char* phrase : phrases)
    if (text.find(phrase) != std::string::npos) return true;
  return false;
}

std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The classic reading of a reply code: the first four characters as a
// decimal number.
int ReplyCodeOf(const char* reply) {
  // Reading stops at the first non-digit, so "550 No" and "550-No" both give 550 and text without
  // a leading digit gives 0. A fourth digit counts: "5501" gives 5501, which falls in none of the
  // ranges tested later. `reply` must not be null; ClassifyReply sees to that.
  int value = 0;
  for (int i = 0; i < 4 && reply[i] != '\0' && IsDigit(reply[i]); ++i) value = value * 10 + (reply[i] - '0');
  return value;
}

// Reads 1-3 digits at *p; false when there are none.
bool ReadNumber(const char** p, int* value) {
  // On success *p rests on the first character after the number. A fourth digit makes the read
  // fail instead of splitting the number: "1234" stops after 123 with a digit still ahead.
  int digits = 0;
  *value = 0;
  while (IsDigit(**p) && digits < 3) {
    *value = *value * 10 + (**p - '0');
    ++*p;
    ++digits;
  }
  return digits > 0 && !IsDigit(**p);
}

// Why a policy reply refuses us, or kNone when it says nothing of the kind.
Reason PolicyReason(const std::string& text, const EnhancedCode& code) {
  // The most specific reason is tried first: a reply that names both a refused relay and a block
  // list gives kRelayRefused. Phrases outrank the enhanced code, so "5.7.1 relay access denied" is
  // a relay refusal, while 5.7.1 without a known phrase gives kSenderBlocked.
  if (HasAny(text, kRelayPhrases)) return Reason::kRelayRefused;
  if (HasAny(text, kDynamicPhrases)) return Reason::kDynamicIp;
  if (HasAny(text, kBlockListPhrases) || HasAny(text, kPtrPhrases) || HasAny(text, kHeloPhrases))
    return Reason::kSenderBlocked;
  if (code.klass != 0 && code.subject == 7) return Reason::kSenderBlocked;
  // X.1.7 and X.1.8: our sender's address, not the mailbox.
  if (code.klass != 0 && code.subject == 1 && (code.detail == 7 || code.detail == 8))
    return Reason::kSenderBlocked;
  return Reason::kNone;
}

// X.1.x about the mailbox or its address (not the sender's: X.1.7, X.1.8).
bool IsMailboxAddressCode(const EnhancedCode& code) {
  // Class 5 is required, so a temporary 4.1.1 does not count as a statement about the mailbox.
  return code.klass == 5 && code.subject == 1 && code.detail != 7 && code.detail != 8;
}

// Works from the surest signs to the weakest: acceptance, then whatever makes a refusal say
// nothing final about the mailbox, and only then "does not exist". `v` arrives by value with both
// codes filled in; the lambda completes that local copy.
ReplyVerdict ClassifyRcpt(const std::string& text, ReplyVerdict v, bool read_enhanced) {
  const int code = v.reply_code;
  const EnhancedCode& ec = v.enhanced;
  auto undetermined = [&v](Reason r) {
    v.outcome = 2;
    v.reason = r;
    return v;
  };
  // Returns before any phrase is searched, so the wording of an acceptance cannot undo it. 252 is
  // not included and ends as undetermined.
  if (code == 250 || code == 251) {
    v.outcome = 1;
    v.reason = Reason::kMailboxExists;
    return v;
  }
  // The classic rules first: block lists and "over quota" are undetermined.
  constexpr const char* kClassicBlockList[] = {"spamhaus.org", "spamcop.net", "sorbs.net",
                                               "host is blacklisted", "spam received from your"};
  // This short list applies even when the reply carries 5.1.1. The longer list in PolicyReason is
  // skipped for such a reply, so "550 5.1.1 user blacklisted" still ends as missing.
  if (HasAny(text, kClassicBlockList)) return undetermined(Reason::kSenderBlocked);
  if (text.find("over quota") != std::string::npos) return undetermined(Reason::kMailboxFull);
  // A temporary refusal that asks to come back.
  if (code >= 400 && code < 500 && HasAny(text, kGreylistPhrases)) return undetermined(Reason::kGreylisted);
  // Full mailbox: it exists. 552 after RCPT is temporary (RFC 5321 4.5.3.1.10).
  if ((ec.klass != 0 && ec.subject == 2 && ec.detail == 2) || HasAny(text, kFullPhrases) ||
      (code == 552 && !IsMailboxAddressCode(ec)))
    return undetermined(Reason::kMailboxFull);
  // A policy about us, or a relay refused: nothing about the mailbox.
  if (!IsMailboxAddressCode(ec) && !(ec.klass == 5 && ec.subject == 2 && ec.detail == 1)) {
    // Reached only when no enhanced code speaks of the mailbox itself. "550 5.7.1 relaying denied"
    // stops here as kRelayRefused; without this step its 550 would be read as a missing mailbox.
    Reason policy = PolicyReason(text, ec);
    if (policy != Reason::kNone) return undetermined(policy);
  }
  const bool classic_missing = code >= 550 && code <= 553;
  // The wording counts only within 550-553 and without a mailbox address code: "550 account
  // disabled" gives kMailboxDisabled, "550 5.1.1 account disabled" gives kMailboxMissing.
  const bool disabled = (ec.klass == 5 && ec.subject == 2 && ec.detail == 1) ||
                        (classic_missing && !IsMailboxAddressCode(ec) && HasAny(text, kDisabledPhrases));
  // "554 5.1.1 no such user" lies outside 550-553, so it gives outcome 0 with read_enhanced and
  // stays undetermined without it.
  if (classic_missing || (read_enhanced && code >= 500 && code < 600 &&
                          (disabled || IsMailboxAddressCode(ec)))) {
    v.outcome = 0;
    v.reason = disabled ? Reason::kMailboxDisabled : Reason::kMailboxMissing;
    return v;
  }
  if (code >= 400 && code < 500) return undetermined(Reason::kTemporaryFailure);
  return undetermined(Reason::kUndetermined);
}

}  // namespace

EnhancedCode ParseEnhancedCode(const char* reply) {
  EnhancedCode none;
  if (reply == nullptr) return none;
  // The tests run left to right and stop at the terminating zero, so a reply shorter than three
  // characters is not read past its end.
  if (!IsDigit(reply[0]) || !IsDigit(reply[1]) || !IsDigit(reply[2])) return none;
  if (reply[3] != ' ' && reply[3] != '-') return none;
  const char* p = reply + 4;
  while (*p == ' ') ++p;
  // Filled step by step, apart from `none`, so a failure halfway returns an empty code and not a
  // partial one. "550-5.1.1 x" gives 5, 1, 1; "550 4.1.1 x" parses but fails the class comparison
  // at the end.
  EnhancedCode code;
  if (*p != '2' && *p != '4' && *p != '5') return none;
  code.klass = *p - '0';
  ++p;
  if (*p++ != '.') return none;
  if (!ReadNumber(&p, &code.subject) || *p++ != '.') return none;
  if (!ReadNumber(&p, &code.detail)) return none;
  if (code.klass != reply[0] - '0') return none;
  return code;
}

void FormatEnhancedCode(const EnhancedCode& code, char* out, int size) {
  if (out == nullptr || size <= 0) return;
  if (code.klass == 0) {
    out[0] = '\0';
    return;
  }
  // snprintf cuts the text to `size` and still terminates it.
  std::snprintf(out, static_cast<size_t>(size), "%d.%d.%d", code.klass, code.subject, code.detail);
}

ReplyVerdict ClassifyReply(const char* reply, Step step, bool read_enhanced_codes) {
  ReplyVerdict v;
  // A null reply is treated as empty: its code is 0, which ends as kUndetermined after RCPT and as
  // kProtocolError at the other steps.
  if (reply == nullptr) reply = "";
  v.reply_code = ReplyCodeOf(reply);
  v.enhanced = ParseEnhancedCode(reply);
  const std::string text = Lower(reply);
  if (step == Step::kRcpt) return ClassifyRcpt(text, v, read_enhanced_codes);

  // Greeting, HELO and MAIL FROM: only why the session is refused matters.
  v.outcome = 2;
  const int code = v.reply_code;
  if (code >= 200 && code < 400) {
    v.reason = Reason::kNone;
    return v;
  }
  // Comes before the policy phrases, so "450 client host rejected: greylisted" is a request to
  // come back, not a block.
  if (code >= 400 && code < 500 && HasAny(text, kGreylistPhrases)) {
    v.reason = Reason::kGreylisted;
    return v;
  }
  Reason policy = PolicyReason(text, v.enhanced);
  if (policy == Reason::kRelayRefused) policy = Reason::kSenderBlocked;  // not at this step
  if (policy != Reason::kNone) {
    v.reason = policy;
  } else if (code >= 400 && code < 500) {
    v.reason = Reason::kTemporaryFailure;
  } else if (code >= 500 && code < 600 && step != Step::kGreeting) {
    // A permanent refusal of our HELO or sender: a policy about us.
    v.reason = Reason::kSenderBlocked;
  } else {
    // Left for a 5xx greeting that matches no policy, and for codes outside 200-599, including 0
    // when the reply has no number.
    v.reason = Reason::kProtocolError;
  }
  return v;
}

}  // namespace verdict
