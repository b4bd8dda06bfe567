// Small text helpers of the SMTP dialogue: reply codes, the lower-casing and
// phrase tests that classify replies, the comment shortening, and the check
// that keeps line breaks out of command lines.
#pragma once

#include <cstdint>

namespace smtp_text {

// Domains of the DNS block-list operators whose names in a reply mean that
// the server refuses us, not the mailbox. The first is also looked for in the
// greeting and in the MAIL FROM reply.
constexpr const char* kBlockListDomains[3] = {"spamhaus.org", "spamcop.net", "sorbs.net"};

// Phrases, lower case (replies are lower-cased before they are searched).
constexpr const char* kBlacklistedPhrase = "host is blacklisted";
constexpr const char* kSpamPhrase = "spam received from your";
constexpr const char* kDynamicPhrase = "no longer accepts connections from dynamically assigned";
constexpr const char* kOverQuotaPhrase = "over quota";

// Comments: a reply of kCommentCutAt characters or more becomes its first
// kCommentKeep characters and "...".
constexpr int kCommentCutAt = 299;
constexpr int kCommentKeep = 295;

// The first four characters of `reply` read as a decimal number in the
// manner of atoi: leading blanks and a sign allowed, reading stops at the
// first non-digit (so "250 ok" gives 250, "2500" 2500, "abc" 0).
int ReplyCode(const char* reply);

// 1 when `reply` begins with the three characters of `code` ("220").
bool BeginsWith(const char* reply, const char* code);

// ASCII letters to lower case, in place.
void ToLowerAscii(char* text);

// 1 when the (lower-cased) text contains the (lower-case) phrase.
bool Contains(const char* text, const char* phrase);

// Copies `reply` into `comment` (`size` bytes, at least 1): shortened to 295
// characters and "..." when it holds 299 characters or more; always cut to
// fit and NUL-terminated.
void CopyComment(char* comment, int size, const char* reply);

// Bounded copy that always NUL-terminates (size >= 1).
void CopyText(char* out, int size, const char* text);

// 1 when `text` holds a CR or an LF: such a text taken from outside would
// end the command line it is put in and start another one.
bool HasLineBreak(const char* text);

}  // namespace smtp_text
