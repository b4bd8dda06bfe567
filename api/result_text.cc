/*
 * Turns codes and the library's own messages into the texts that a modern result carries.
 * Catalogue messages pass through MessageText into LibraryTextToUtf8, while reason words come from
 * verdict::ReasonName, chosen by code in ReasonOf or fixed for checks that ended without an
 * answer.
 */
#include "api/result_text.h"

#include <cstring>

#include "frame/messages.h"
#include "orblib/extensions.h"
#include "verdict/reason.h"

namespace orblib {

const char* CodeName(Code code) {
  switch (code) {
    case Code::kExists: return "exists";
    case Code::kBadSyntax: return "bad_syntax";
    case Code::kNotExistDns: return "not_exist_dns";
    case Code::kNotExistSmtp: return "not_exist_smtp";
    case Code::kUnknown: return "unknown";
    case Code::kFiltered: return "filtered";
  }
  return "unknown";
}

namespace api {

std::string LibraryTextToUtf8(const char* text) {
  if (text == nullptr || text[0] == '\0') return "";
  // A single-byte character becomes at most three bytes of UTF-8.
  std::string utf8(std::strlen(text) * 3 + 1, '\0');
  // The size passed includes the extra byte for the terminator. A return of zero or less gives an
  // empty text.
  int n = InterfaceTextToUtf8(text, utf8.data(), static_cast<int>(utf8.size()));
  utf8.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size(); ++i) {
    // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays.
    if (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') continue;
    out += utf8[i];
  }
  return out;
}

std::string MessageText(uint32_t id) {
  char buffer[1000] = "";
  LoadMessage(id, buffer, sizeof buffer);
  return LibraryTextToUtf8(buffer);
}

std::string ReasonOf(Code code) {
  using verdict::Reason;
  switch (code) {
    case Code::kExists: return verdict::ReasonName(Reason::kMailboxExists);
    case Code::kBadSyntax: return verdict::ReasonName(Reason::kSyntax);
    case Code::kNotExistDns: return verdict::ReasonName(Reason::kNoDomain);
    case Code::kNotExistSmtp: return verdict::ReasonName(Reason::kMailboxMissing);
    case Code::kFiltered: return verdict::ReasonName(Reason::kFiltered);
    // Leaves the switch to share the return below with values outside the enum.
    case Code::kUnknown: break;
  }
  return verdict::ReasonName(Reason::kUndetermined);
}

std::string TimeoutReason() { return verdict::ReasonName(verdict::Reason::kCheckTimeout); }
std::string StoppedReason() { return verdict::ReasonName(verdict::Reason::kStopped); }
std::string StartFailureReason() { return verdict::ReasonName(verdict::Reason::kStartFailure); }

}  // namespace api
}  // namespace orblib
