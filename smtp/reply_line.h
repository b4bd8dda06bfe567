// What a line of an SMTP reply is, by its first bytes. Every line of a
// reply begins with the three-digit reply code, followed by '-' when more
// lines follow, or by a space or the line's end on the last line (RFC 5321
// 4.2); anything else is no reply line, and both readers of replies (the
// classic one of SMTPClient and SmtpReplyStream) take it as a protocol error.
#pragma once

namespace smtp_reply {

enum class LineKind { kLast, kMore, kNoReply };

// The kind of a whole line of `length` bytes (without its CR LF) whose first
// min(length, 4) bytes are `head`.
LineKind KindOf(const char* head, int length);

// True when a line whose first `length` bytes (of which `head` holds up to
// four) are known can no longer turn out to be a reply line, whatever
// follows. A CR in the fourth place may still be the CR of "250" CR LF.
bool CannotBeReplyLine(const char* head, int length);

}  // namespace smtp_reply
