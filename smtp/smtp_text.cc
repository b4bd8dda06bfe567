/*
 * Stateless helpers that parse, search and copy C strings held in the caller's buffers; copies end
 * in platform::CopyBounded, and ToLowerAscii alone rewrites its input, so comments are copied
 * before it runs.
 */
#include "smtp/smtp_text.h"

#include <cstring>

#include "platform/bounded_text.h"

namespace smtp_text {

int ReplyCode(const char* reply) {
  if (reply == nullptr) return 0;
  int i = 0;
  // Blanks, sign and digits share one index capped at four, so " 250" gives 250 but "  250" only
  // 25.
  while (i < 4 && reply[i] != '\0' &&
         (reply[i] == ' ' || reply[i] == '\t' || reply[i] == '\n' || reply[i] == '\r' ||
          reply[i] == '\v' || reply[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < 4 && (reply[i] == '+' || reply[i] == '-')) {
    negative = reply[i] == '-';
    ++i;
  }
  int value = 0;
  for (; i < 4 && reply[i] >= '0' && reply[i] <= '9'; ++i) value = value * 10 + (reply[i] - '0');
  return negative ? -value : value;
}

bool BeginsWith(const char* reply, const char* code) {
  // A prefix test only: "2500" also begins with "250".
  return reply != nullptr && std::strncmp(reply, code, std::strlen(code)) == 0;
}

void ToLowerAscii(char* text) {
  // Needs a non-null text, unlike its neighbours; bytes outside A-Z stay unchanged.
  for (; *text != '\0'; ++text) {
    if (*text >= 'A' && *text <= 'Z') *text = static_cast<char>(*text - 'A' + 'a');
  }
}

bool Contains(const char* text, const char* phrase) {
  return text != nullptr && std::strstr(text, phrase) != nullptr;
}

void CopyText(char* out, int size, const char* text) {
  if (out == nullptr || size < 1) return;
  platform::CopyBounded({out, static_cast<size_t>(size)}, text);
}

void CopyComment(char* comment, int size, const char* reply) {
  if (comment == nullptr || size < 1) return;
  if (reply == nullptr) reply = "";
  size_t len = strnlen(reply, kCommentCutAt);
  if (len < static_cast<size_t>(kCommentCutAt)) {
    CopyText(comment, size, reply);
    return;
  }
  // Room for 295 characters, three dots and the NUL, which the 4-byte copy brings along.
  char shortened[kCommentKeep + 4];
  std::memcpy(shortened, reply, kCommentKeep);
  std::memcpy(shortened + kCommentKeep, "...", 4);
  CopyText(comment, size, shortened);
}

bool HasLineBreak(const char* text) {
  return text != nullptr && std::strpbrk(text, "\r\n") != nullptr;
}

}  // namespace smtp_text
