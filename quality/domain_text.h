// The form of a domain that the lists are looked up with: ASCII lower case,
// no trailing dot, and each label written in Unicode (UTF-8) turned into its
// punycode form ("xn--" + RFC 3492), as DNS and the lists hold it.
//
// The Unicode mapping is a small one: capitals of Latin-1, Latin Extended-A,
// Greek and Cyrillic are folded to small letters; nothing is normalised (a
// name typed in decomposed form does not match its composed entry). Names
// that need more are found in their xn-- form, which is how lists and most
// address sources write them anyway.
#pragma once

#include <cstddef>
#include <string_view>

namespace quality {

// Room for the lookup form of any domain that can be looked up.
constexpr size_t kMaxDomainText = 256;

// Writes the lookup form of `domain` to `out` (no NUL) and returns its
// length; 0 when it has none: empty, an address literal ("[...]"), bytes that
// are not UTF-8, a label that is empty or longer than 63 octets in its
// final form, or more than kMaxDomainText - 1 octets in all.
size_t LookupDomain(std::string_view domain, char* out, size_t capacity);

// The punycode form of one label (without "xn--"), RFC 3492, from Unicode
// code points. Returns the length written, 0 when it does not fit.
size_t PunycodeEncode(const char32_t* points, size_t count, char* out, size_t capacity);

}  // namespace quality
