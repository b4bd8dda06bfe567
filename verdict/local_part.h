// RFC 5321 (4.1.2, 4.5.3.1) checks of an address that the line parser has
// already extracted: a dot-string (with RFC 6531's UTF-8 characters) or
// quoted-string local part of at most 64 octets, a domain of at most 255 octets whose labels hold at most 63, and
// finding a quoted local part that the line holds whole.
#pragma once

#include <cstddef>
#include <string>

namespace verdict {

enum class AddressFault {
  kNone,
  kLocalPart,        // not a dot-string or a quoted-string
  kLocalPartLength,  // more than 64 octets
  kDomain,           // a label longer than 63, a domain longer than 255, a label ending in "-"
};

constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxDomain = 255;
constexpr size_t kMaxLabel = 63;

// Checks `address` (local part, "@", domain; the "@" after a quoted local
// part's closing quote, else the first one).
AddressFault CheckAddress(const std::string& address);

// When the parser's `candidate` carries a quote in its local part (it lost
// the other quote, as in `accounts"@example.org`) and `line` holds a
// quoted-string local part followed by "@" and the candidate's domain,
// returns that quoted address whole (`"accounts"@example.org`); else "".
std::string QuotedAddressInLine(const std::string& line, const std::string& candidate);

}  // namespace verdict
