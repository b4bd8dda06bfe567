/*
 * Classifies a reply line from its first four bytes, both for whole lines and for lines still
 * arriving.
 */
#include "smtp/reply_line.h"

namespace smtp_reply {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

LineKind KindOf(const char* head, int length) {
  if (length < 3 || !IsDigit(head[0]) || !IsDigit(head[1]) || !IsDigit(head[2])) {
    return LineKind::kNoReply;
  }
  if (length == 3 || head[3] == ' ') return LineKind::kLast;
  if (head[3] == '-') return LineKind::kMore;
  return LineKind::kNoReply;
}

bool CannotBeReplyLine(const char* head, int length) {
  // Fewer than three bytes, all digits, may still become a reply: "25" gives false.
  for (int i = 0; i < 3 && i < length; ++i) {
    if (!IsDigit(head[i])) return true;
  }
  return length >= 4 && head[3] != ' ' && head[3] != '-' && head[3] != '\r';
}

}  // namespace smtp_reply
