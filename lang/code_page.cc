/*
 * Converts text between the single-byte Windows code pages 1250, 1251 and 1252 and UTF-8. Each
 * page is a 128-entry table for bytes 0x80 to 0xFF; lower bytes are ASCII in all of them. Turning
 * bytes into UTF-8 is lenient: an unknown page is read as 1252 and an undefined byte becomes a
 * replacement character. The way back is strict and stops at the first character the page cannot
 * hold, reporting its offset. The functions share only constant tables, so they need no order of
 * calls.
 */
#include "lang/code_page.h"

namespace {

// Unicode code points of the upper halves of the code pages; 0 marks a byte
// the code page leaves undefined.
// clang-format off
// Windows-1250, bytes 0x80-0xFF.
constexpr uint16_t kHigh1250[128] = {
    0x20AC, 0x0000, 0x201A, 0x0000, 0x201E, 0x2026, 0x2020, 0x2021,
    0x0000, 0x2030, 0x0160, 0x2039, 0x015A, 0x0164, 0x017D, 0x0179,
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A,
    0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B,
    0x00B0, 0x00B1, 0x02DB, 0x0142, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C,
    0x0154, 0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7,
    0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD, 0x00CE, 0x010E,
    0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7,
    0x0158, 0x016E, 0x00DA, 0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF,
    0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F,
    0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4, 0x0151, 0x00F6, 0x00F7,
    0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

// Windows-1251, bytes 0x80-0xFF.
constexpr uint16_t kHigh1251[128] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,
};

// Windows-1252, bytes 0x80-0xFF.
constexpr uint16_t kHigh1252[128] = {
    0x20AC, 0x0000, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x0000, 0x017D, 0x0000,
    0x0000, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x0000, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};
// clang-format on

const uint16_t* HighHalf(int code_page) {
  switch (code_page) {
    case 1250:
      return kHigh1250;
    case 1251:
      return kHigh1251;
    case 1252:
      return kHigh1252;
    // Null means the page is unknown. Callers that must refuse such a page test for it; those that
    // only read go through HighHalfForReading, which never returns null.
    default:
      return nullptr;
  }
}

// The upper half used to read `code_page`: an unknown one is read as 1252.
const uint16_t* HighHalfForReading(int code_page) {
  const uint16_t* high = HighHalf(code_page);
  return high != nullptr ? high : kHigh1252;
}

// Unicode code point of byte `b`, or 0 when the code page has none.
uint32_t Decode(const uint16_t* high, unsigned char b) {
  // Taking b as unsigned char keeps the index within 0 to 127; a plain char could be negative
  // here.
  return b < 0x80 ? b : high[b - 0x80];
}

// Writes cp as one to three bytes without a terminator and returns the count. There is no
// four-byte form: the code points come from 16-bit tables or are U+FFFD, so a larger cp would be
// encoded wrongly.
int PutUtf8(uint32_t cp, char out[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  // For example 0x20AC, the euro sign, gives E2 82 AC: the top 4 bits, the middle 6, then the low
  // 6.
  out[0] = static_cast<char>(0xE0 | (cp >> 12));
  out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (cp & 0x3F));
  return 3;
}

// Reads one UTF-8 sequence at text[*pos]; returns false on a malformed,
// overlong or surrogate sequence.
bool NextUtf8(std::string_view text, size_t* pos, uint32_t* cp) {
  // Bytes are compared as unsigned, since a plain char of 0x80 or above may be negative and would
  // pass the ASCII test. The caller guarantees that *pos is inside the text.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(*pos);
  int extra;
  uint32_t value;
  if (lead < 0x80) {
    *cp = lead;
    ++*pos;
    return true;
  } else if ((lead & 0xE0) == 0xC0) {
    extra = 1;
    value = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    extra = 2;
    value = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    extra = 3;
    value = lead & 0x07;
  } else {
    return false;
  }
  // The last continuation byte must lie inside the text. With lead E2 at offset 0 of a two-byte
  // text, 0 + 2 >= 2 fails. On every failure *pos stays where it was.
  if (*pos + extra >= text.size()) return false;
  for (int i = 1; i <= extra; ++i) {
    unsigned char c = byte(*pos + i);
    if ((c & 0xC0) != 0x80) return false;
    value = (value << 6) | (c & 0x3F);
  }
  // Smallest value that needs each number of continuation bytes; anything lower is an overlong
  // form. C0 80 decodes to 0, below 0x80, and is refused.
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  if (value < kMin[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  *cp = value;
  *pos += extra + 1;
  return true;
}

// The UTF-8 form of byte `b` in `seq`, its length: a byte the code page
// leaves undefined becomes U+FFFD, a NUL stays a NUL.
int ByteToUtf8(const uint16_t* high, unsigned char b, char seq[4]) {
  uint32_t cp = Decode(high, b);
  // Decode returns 0 both for a real NUL and for an undefined byte, so b tells them apart. Byte
  // 0x98 of page 1251 has no character and comes out as EF BF BD.
  if (cp == 0 && b != 0) cp = 0xFFFD;
  return PutUtf8(cp, seq);
}

}  // namespace

bool IsKnownCodePage(int code_page) {
  return HighHalf(code_page) != nullptr;
}

// Any charset not listed falls to 1252, so the result is always a page that HighHalf knows.
int CodePageOfCharset(uint32_t charset) {
  switch (charset) {
    case 204:
      return 1251;  // RUSSIAN_CHARSET
    case 238:
      return 1250;  // EASTEUROPE_CHARSET
    default:
      return 1252;
  }
}

// Returns the bytes written without the terminator. A null text gives an empty string; with no
// usable buffer nothing is written, not even the terminator.
int CodePageToUtf8(int code_page, const char* text, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return 0;
  const uint16_t* high = HighHalfForReading(code_page);
  int used = 0;
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) {
    char seq[4];
    int n = ByteToUtf8(high, static_cast<unsigned char>(*p), seq);
    // One byte of out_size is kept for the terminator, so the cut can leave a few bytes unused.
    if (used + n > out_size - 1) break;  // cut on a whole character
    for (int i = 0; i < n; ++i) out[used++] = seq[i];
  }
  out[used] = '\0';
  return used;
}

// Unlike the buffer form, this one converts the whole view, NUL bytes included, and never cuts.
std::string CodePageToUtf8(int code_page, std::string_view text) {
  const uint16_t* high = HighHalfForReading(code_page);
  std::string out;
  // Only an estimate: a byte may become three, as the euro sign does, and the string then grows by
  // itself.
  out.reserve(text.size() * 2);
  for (char c : text) {
    char seq[4];
    out.append(seq, ByteToUtf8(high, static_cast<unsigned char>(c), seq));
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at `p` (at most `left` bytes):
// 2 to 4, or 0 when there is none (overlong forms, surrogates and code
// points past U+10FFFF are not well-formed).
size_t Utf8SequenceAt(const unsigned char* p, size_t left) {
  const unsigned char lead = p[0];
  size_t n;
  unsigned min_second = 0x80, max_second = 0xBF;
  // Leads C0 and C1 are left out because they could only start overlong forms. The narrower
  // second-byte ranges below exclude the rest: E0 and F0 overlong forms, ED surrogates, F4 values
  // past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) min_second = 0xA0;
    if (lead == 0xED) max_second = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) min_second = 0x90;
    if (lead == 0xF4) max_second = 0x8F;
  } else {
    return 0;
  }
  // The length is tested first, so p[1] is not read when the sequence would run past the bytes
  // left.
  if (left < n || p[1] < min_second || p[1] > max_second) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

// True when the bytes [begin, end), all of 0x80 and above, are UTF-8 through
// and through.
bool IsUtf8Run(const unsigned char* begin, const unsigned char* end) {
  while (begin < end) {
    const size_t n = Utf8SequenceAt(begin, static_cast<size_t>(end - begin));
    if (n == 0) return false;
    begin += n;
  }
  return true;
}

}  // namespace

// Converts text that may mix code page bytes with UTF-8, deciding separately for each run of bytes
// from 0x80 up. With page 1252, the run C3 A9 is kept as it is, while a lone E9 is converted to C3
// A9. Buffer, null text and return value are handled as in CodePageToUtf8.
int MixedTextToUtf8(int code_page, const char* text, char* out, int out_size) {
  if (out == nullptr || out_size <= 0) return 0;
  const uint16_t* high = HighHalfForReading(code_page);
  int used = 0;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text != nullptr ? text : "");
  while (*p != '\0') {
    if (*p < 0x80) {
      if (used + 1 > out_size - 1) break;
      out[used++] = static_cast<char>(*p++);
      continue;
    }
    // The run ends at the first ASCII byte or at the terminating NUL, which is also below 0x80, so
    // the scan cannot pass the end of the text.
    const unsigned char* end = p;
    while (*end >= 0x80) ++end;
    // The run is judged as a whole: one malformed sequence makes all of it code page text. A short
    // code page run that happens to form valid UTF-8 is kept as UTF-8.
    if (IsUtf8Run(p, end)) {
      // Bytes that came from outside as UTF-8 (a server's reply): kept, cut
      // only between characters.
      while (p < end) {
        // Cannot be 0 here, because IsUtf8Run has walked the same sequences; the loop therefore
        // always advances.
        const int n = static_cast<int>(Utf8SequenceAt(p, static_cast<size_t>(end - p)));
        if (used + n > out_size - 1) {
          out[used] = '\0';
          return used;
        }
        for (int i = 0; i < n; ++i) out[used++] = static_cast<char>(*p++);
      }
      continue;
    }
    for (; p < end; ++p) {
      char seq[4];
      const int n = ByteToUtf8(high, *p, seq);
      if (used + n > out_size - 1) {
        out[used] = '\0';
        return used;
      }
      for (int i = 0; i < n; ++i) out[used++] = seq[i];
    }
  }
  out[used] = '\0';
  return used;
}

// For an unknown page the answer is false for every byte, ASCII included; there is no fallback to
// 1252 here.
bool IsDefinedInCodePage(int code_page, unsigned char byte) {
  const uint16_t* high = HighHalf(code_page);
  return high != nullptr && (byte < 0x80 || high[byte - 0x80] != 0);
}

// On failure *bad_offset, when given, is the byte offset in utf8 where the offending sequence
// starts. An unknown page reports 0 and leaves *out untouched; a later failure leaves the
// converted beginning in *out.
bool Utf8ToCodePage(int code_page, std::string_view utf8, std::string* out, size_t* bad_offset) {
  const uint16_t* high = HighHalf(code_page);
  if (high == nullptr) {
    if (bad_offset != nullptr) *bad_offset = 0;
    return false;
  }
  out->clear();
  size_t pos = 0;
  while (pos < utf8.size()) {
    size_t start = pos;
    uint32_t cp;
    bool ok = NextUtf8(utf8, &pos, &cp);
    int byte = -1;
    if (ok && cp < 0x80) {
      byte = static_cast<int>(cp);
    } else if (ok) {
      // Undefined entries hold 0 and cp is at least 0x80 here, so they never match. U+FFFD is in
      // no table, so text with replaced bytes does not convert back.
      for (int i = 0; i < 128; ++i) {
        if (high[i] == cp) {
          byte = 0x80 + i;
          break;
        }
      }
    }
    if (byte < 0) {
      if (bad_offset != nullptr) *bad_offset = start;
      return false;
    }
    out->push_back(static_cast<char>(byte));
  }
  return true;
}
