/*
 * Turns a domain as typed into the one spelling that list lookups compare: lower case, with
 * non-ASCII labels in punycode. LookupDomain walks the labels from left to right, decoding and
 * folding each code point in turn. A label that is still pure ASCII after folding is copied, while
 * any other goes through PunycodeEncode and gets an "xn--" prefix. Nothing is kept between calls,
 * and every failure comes back as length 0, so the output buffer means something only when the
 * result is above 0.
 */
#include "quality/domain_text.h"

#include <cstdint>

namespace quality {
namespace {

constexpr size_t kMaxLabel = 63;

// Folds one code point by range, and anything outside the ranges comes back unchanged. 0xD7 is
// left out of the Latin-1 range because it is the multiplication sign, not a letter.
char32_t FoldCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;           // Latin-1 capitals
  if (c == 0x178) return 0xFF;                                       // Ÿ
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 &&
      c != 0x17F) {                                                   // Latin Extended-A pairs
    // In these two stretches the capital has the odd code, so 0x139 becomes 0x13A; in the rest of
    // the block it has the even one, so 0x100 becomes 0x101.
    bool odd_lower = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (odd_lower) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;          // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                        // Cyrillic А-Я
  if (c >= 0x400 && c <= 0x40F) return c + 80;                        // Cyrillic Ѐ-Џ
  return c;
}

// Decodes one UTF-8 sequence at text[*i]; false when it is not well formed
// (overlong forms, surrogates and values past U+10FFFF included).
bool DecodeUtf8(std::string_view text, size_t* i, char32_t* out) {
  auto b = static_cast<unsigned char>(text[*i]);
  size_t extra;
  char32_t c;
  if (b < 0x80) { *out = b; ++*i; return true; }
  // Lead bytes start at 0xC2 because 0xC0 and 0xC1 could only begin overlong forms. That is why
  // the range check further down needs no case for two-byte sequences.
  if (b >= 0xC2 && b <= 0xDF) { extra = 1; c = b & 0x1F; }
  else if (b >= 0xE0 && b <= 0xEF) { extra = 2; c = b & 0x0F; }
  else if (b >= 0xF0 && b <= 0xF4) { extra = 3; c = b & 0x07; }
  else return false;
  // Must come before the loop, which reads `extra` bytes past the lead byte without looking at the
  // size again.
  if (*i + extra >= text.size()) return false;
  for (size_t k = 1; k <= extra; ++k) {
    auto n = static_cast<unsigned char>(text[*i + k]);
    if ((n & 0xC0) != 0x80) return false;
    c = (c << 6) | (n & 0x3F);
  }
  if ((extra == 2 && c < 0x800) || (extra == 3 && (c < 0x10000 || c > 0x10FFFF)) ||
      (c >= 0xD800 && c <= 0xDFFF))
    return false;
  *out = c;
  *i += extra + 1;
  return true;
}

char Digit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// Computes the bias for the next number from the delta just written. The first delta is damped by
// 700 rather than 2, as it is usually far larger than the later ones. For delta 745 and 6 points
// on the first call, 745 / 700 gives 1 and the bias returned is 0.
uint32_t Adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / 700 : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((36 - 1) * 26) / 2) {
    delta /= 36 - 1;
    k += 36;
  }
  return k + (36 * delta) / (delta + 38);
}

}  // namespace

// Example: "bücher" first writes "bcher" and "-". The delta is then (0xFC - 0x80) * 6 = 744, plus
// 1 for the "b" standing before the "ü". 745 is written as the digits 10, 21, 0, "kva", giving
// "bcher-kva".
size_t PunycodeEncode(const char32_t* points, size_t count, char* out, size_t capacity) {
  size_t n_out = 0;
  auto put = [&](char c) {
    if (n_out >= capacity) return false;
    out[n_out++] = c;
    return true;
  };
  uint32_t basic = 0;
  for (size_t i = 0; i < count; ++i)
    if (points[i] < 0x80) {
      if (!put(static_cast<char>(points[i]))) return 0;
      ++basic;
    }
  if (basic > 0 && !put('-')) return 0;
  uint32_t n = 0x80, bias = 72, handled = basic;
  uint64_t delta = 0;
  while (handled < count) {
    char32_t m = 0x10FFFF + 1;
    for (size_t i = 0; i < count; ++i)
      if (points[i] >= n && points[i] < m) m = points[i];
    // Each code point value skipped counts once for every place where it could have been inserted,
    // which is handled + 1 places.
    delta += static_cast<uint64_t>(m - n) * (handled + 1);
    if (delta > 0xFFFFFFFFu) return 0;
    n = m;
    for (size_t i = 0; i < count; ++i) {
      if (points[i] < n) ++delta;
      if (points[i] != n) continue;
      uint64_t q = delta;
      for (uint32_t k = 36;; k += 36) {
        uint32_t t = k <= bias ? 1 : k >= bias + 26 ? 26 : k - bias;
        if (q < t) break;
        if (!put(Digit(static_cast<uint32_t>(t + (q - t) % (36 - t))))) return 0;
        q = (q - t) / (36 - t);
      }
      if (!put(Digit(static_cast<uint32_t>(q)))) return 0;
      bias = Adapt(static_cast<uint32_t>(delta), handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return n_out;
}

size_t LookupDomain(std::string_view domain, char* out, size_t capacity) {
  if (capacity > kMaxDomainText) capacity = kMaxDomainText;
  if (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
  if (domain.empty() || domain.front() == '[') return 0;
  size_t n_out = 0;
  size_t start = 0;
  while (start <= domain.size()) {
    size_t dot = domain.find('.', start);
    if (dot == std::string_view::npos) dot = domain.size();
    std::string_view label = domain.substr(start, dot - start);
    if (label.empty()) return 0;
    if (n_out > 0) {
      // Here and below, `>=` keeps one octet of `capacity` unused, so the longest result is
      // capacity - 1.
      if (n_out + 1 >= capacity) return 0;
      out[n_out++] = '.';
    }
    char32_t points[kMaxLabel + 1];
    size_t count = 0;
    bool ascii = true;
    for (size_t i = 0; i < label.size();) {
      char32_t c;
      if (!DecodeUtf8(label, &i, &c) || count > kMaxLabel) return 0;
      c = FoldCase(c);
      ascii = ascii && c < 0x80;
      points[count++] = c;
    }
    if (ascii) {
      if (count > kMaxLabel || n_out + count >= capacity) return 0;
      for (size_t i = 0; i < count; ++i) out[n_out++] = static_cast<char>(points[i]);
    } else {
      char encoded[kMaxLabel];
      // Four octets are held back for "xn--", so that the finished label stays within 63.
      size_t length = PunycodeEncode(points, count, encoded, kMaxLabel - 4);
      if (length == 0 || n_out + 4 + length >= capacity) return 0;
      for (char c : {'x', 'n', '-', '-'}) out[n_out++] = c;
      for (size_t i = 0; i < length; ++i) out[n_out++] = encoded[i];
    }
    start = dot + 1;
  }
  return n_out;
}

}  // namespace quality
