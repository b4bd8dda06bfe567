#include "verdict/local_part.h"

#include <cstring>

namespace verdict {

namespace {

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// atext of RFC 5322, as RFC 5321's Atom uses it, and the bytes of UTF-8
// characters beyond ASCII that RFC 6531 adds (jürgen@example.org).
bool IsAtext(unsigned char c) {
  return IsAlnum(c) || c >= 0x80 || (c != 0 && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

bool IsDotString(const std::string& s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '.') {
      if (s[i - 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

// Length of the quoted-string at the start of `s` (quotes included), or 0.
size_t QuotedStringLength(const std::string& s) {
  if (s.empty() || s[0] != '"') return 0;
  for (size_t i = 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      if (i + 1 >= s.size()) return 0;
      unsigned char next = static_cast<unsigned char>(s[i + 1]);
      if (next < 32 || next > 126) return 0;  // quoted-pairSMTP
      ++i;
    } else if (c == '"') {
      return i + 1;
    } else if (c < 32 || c > 126) {  // qtextSMTP: 32-126 but '"' and '\'
      return 0;
    }
  }
  return 0;
}

bool IsDomainOk(const std::string& d) {
  if (d.empty() || d.size() > kMaxDomain) return false;
  if (d.front() == '[') return true;  // an address literal: the parser checked it
  size_t start = 0;
  while (start <= d.size()) {
    size_t dot = d.find('.', start);
    if (dot == std::string::npos) dot = d.size();
    const size_t length = dot - start;
    if (length == 0 || length > kMaxLabel) return false;
    if (d[dot - 1] == '-') return false;  // Ldh-str ends with a letter or digit
    start = dot + 1;
  }
  return true;
}

}  // namespace

AddressFault CheckAddress(const std::string& address) {
  size_t at;
  if (!address.empty() && address[0] == '"') {
    const size_t q = QuotedStringLength(address);
    if (q == 0 || q >= address.size() || address[q] != '@') return AddressFault::kLocalPart;
    at = q;
  } else {
    at = address.find('@');
    if (at == std::string::npos || !IsDotString(address.substr(0, at))) return AddressFault::kLocalPart;
  }
  if (at > kMaxLocalPart) return AddressFault::kLocalPartLength;
  if (!IsDomainOk(address.substr(at + 1))) return AddressFault::kDomain;
  return AddressFault::kNone;
}

std::string QuotedAddressInLine(const std::string& line, const std::string& candidate) {
  const size_t cat = candidate.rfind('@');
  if (cat == std::string::npos || candidate.substr(0, cat).find('"') == std::string::npos) return "";
  const std::string domain = candidate.substr(cat + 1);
  // Every opening quote of the line that starts a whole quoted-string
  // followed by "@" and the domain.
  for (size_t open = line.find('"'); open != std::string::npos; open = line.find('"', open + 1)) {
    const std::string rest = line.substr(open);
    const size_t q = QuotedStringLength(rest);
    if (q == 0 || q >= rest.size() || rest[q] != '@') continue;
    if (rest.compare(q + 1, domain.size(), domain) != 0) continue;
    const size_t end = q + 1 + domain.size();
    // The domain must end there (not be the start of a longer one).
    if (end < rest.size() && (IsAlnum(static_cast<unsigned char>(rest[end])) || rest[end] == '.' ||
                              rest[end] == '-'))
      continue;
    return rest.substr(0, end);
  }
  return "";
}

}  // namespace verdict
