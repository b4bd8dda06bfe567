/*
 * Checks the conversions between UTF-8 and the single-byte code pages 1250, 1251 and 1252. The
 * strict direction, Utf8ToCodePage, refuses what it cannot represent and can report where, while
 * CodePageToUtf8 and MixedTextToUtf8 write into bounded buffers and cut between characters.
 * MixedTextToUtf8 also has to tell bytes that are already UTF-8 from code page bytes within one
 * text.
 */
#include "lang/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends each defined byte to UTF-8 and back, then counts them. The loop leaves out 0, so 255 bytes
// are candidates: 255 - 5 = 250 for 1250 and 1252, and 255 - 1 = 254 for 1251.
TEST(CodePage, EveryDefinedByteSurvivesTheRoundTrip) {
  for (int code_page : {1250, 1251, 1252}) {
    int defined = 0;
    for (int b = 1; b < 256; ++b) {
      if (!IsDefinedInCodePage(code_page, static_cast<unsigned char>(b))) continue;
      ++defined;
      const std::string byte(1, static_cast<char>(b));
      std::string back;
      ASSERT_TRUE(Utf8ToCodePage(code_page, CodePageToUtf8(code_page, byte), &back, nullptr))
          << code_page << " " << b;
      EXPECT_EQ(back, byte);
    }
    // 1252 leaves five bytes undefined, 1250 five, 1251 one.
    EXPECT_EQ(defined, code_page == 1251 ? 254 : 250) << code_page;
  }
}

TEST(CodePage, KnownLetters) {
  std::string out;
  ASSERT_TRUE(Utf8ToCodePage(1251, "Русский", &out, nullptr));
  EXPECT_EQ(out, "\xD0\xF3\xF1\xF1\xEA\xE8\xE9");
  ASSERT_TRUE(Utf8ToCodePage(1252, "Prüfen „ß“ €", &out, nullptr));
  // The literal is split because a hex escape takes in all hex digits that follow, and the f and e
  // of "fen" would be read as part of it.
  EXPECT_EQ(out,
            "Pr\xFC"
            "fen \x84\xDF\x93 \x80");
  EXPECT_EQ(CodePageToUtf8(1251, std::string("\xB8\xA8")), "ёЁ");
}

TEST(CodePage, CharactersTheCodePageLacksAreRefused) {
  std::string out;
  // Starts at a value the call cannot plausibly report, so the 3 below must have been written by
  // it: the refused letter follows 'a', 'b' and a blank.
  size_t bad = 99;
  EXPECT_FALSE(Utf8ToCodePage(1252, "ab Ж", &out, &bad));
  EXPECT_EQ(bad, 3u);
  EXPECT_FALSE(Utf8ToCodePage(1251, "ü", &out, nullptr));
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xE2\x82", &out, nullptr));          // cut sequence
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xC0\xAF", &out, nullptr));          // overlong
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xED\xA0\x80", &out, nullptr));      // surrogate
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xF0\x9F\x98\x80", &out, nullptr));  // outside the page
  // An unsupported code page is refused even for plain ASCII.
  EXPECT_FALSE(Utf8ToCodePage(437, "abc", &out, nullptr));
}

TEST(CodePage, ConversionToUtf8IsCutOnAWholeCharacter) {
  char out[6];
  // "Тест" is 8 bytes of UTF-8: only two letters fit in 5.
  EXPECT_EQ(CodePageToUtf8(1251, "\xD2\xE5\xF1\xF2", out, sizeof out), 4);
  EXPECT_STREQ(out, "Те");
  EXPECT_EQ(CodePageToUtf8(1252, "\x81", out, sizeof out), 3);  // undefined: U+FFFD
  EXPECT_STREQ(out, "\xEF\xBF\xBD");
  EXPECT_EQ(CodePageToUtf8(1252, "abc", out, 0), 0);
}

TEST(CodePage, CharsetNumbers) {
  EXPECT_EQ(CodePageOfCharset(0), 1252);
  EXPECT_EQ(CodePageOfCharset(204), 1251);
  EXPECT_EQ(CodePageOfCharset(238), 1250);
  EXPECT_EQ(CodePageOfCharset(1), 1252);
}

// One text for MixedTextToUtf8. out_size includes the NUL, so 5 allows four bytes of text.
struct Mixed {
  const char* name;
  int code_page;
  std::string text;
  int out_size;
  std::string expected;
};

void PrintTo(const Mixed& m, std::ostream* os) { *os << m.name; }

class MixedTexts : public testing::TestWithParam<Mixed> {};

TEST_P(MixedTexts, KeepUtf8RunsAndConvertTheRest) {
  // The filler is not NUL, so the terminator found at position n must have been written by the
  // call.
  std::string out(static_cast<size_t>(GetParam().out_size), '\x7f');
  const int n = MixedTextToUtf8(GetParam().code_page, GetParam().text.c_str(), out.data(), GetParam().out_size);
  // Must stop the test on a negative result, which would turn into a huge index in the next line.
  ASSERT_GE(n, 0);
  EXPECT_EQ('\0', out[static_cast<size_t>(n)]);
  EXPECT_EQ(GetParam().expected, out.substr(0, static_cast<size_t>(n)));
}

// Malformed UTF-8 is converted byte by byte: C0 AF becomes the two characters C3 80 and C2 AF. In
// the last row "ab" and one converted letter take four bytes; the next letter would need six and a
// NUL, so one of the six bytes stays unused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MixedTexts,
    testing::Values(
        Mixed{"Ascii", 1252, "550 5.1.1 unknown", 64, "550 5.1.1 unknown"},
        Mixed{"CodePageOnly", 1252, "Pr\xFC" "fen", 64, "Prüfen"},
        Mixed{"ServerUtf8Only", 1252, "550 j\xC3\xBCrgen unknown", 64, "550 jürgen unknown"},
        Mixed{"LibraryTextQuotingAServer", 1252, "Ung\xFCltig: \"550 j\xC3\xBCrgen \xE2\x80\x94 no\"", 64,
              "Ungültig: \"550 jürgen — no\""},
        Mixed{"RussianQuotingAServer", 1251, "\xCE\xF2\xE2\xE5\xF2: 550 \xD0\xBD\xD0\xB5\xD1\x82", 64,
              "Ответ: 550 нет"},
        Mixed{"FourByteCharacter", 1252, "ok \xF0\x9F\x98\x80", 64, "ok \xF0\x9F\x98\x80"},
        Mixed{"OverlongIsNotUtf8", 1252, "\xC0\xAF", 64, "\xC3\x80\xC2\xAF"},
        Mixed{"SurrogateIsNotUtf8", 1252, "\xED\xA0\x80", 64, "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},
        Mixed{"TruncatedSequenceIsNotUtf8", 1252, "a\xC3", 64, "a\xC3\x83"},
        Mixed{"CutBetweenCharactersOfAUtf8Run", 1252, "ab\xC3\xBC\xC3\xBC", 5, "ab\xC3\xBC"},
        Mixed{"CutBetweenConvertedCharacters", 1252, "ab\xFC\xFC", 6, "ab\xC3\xBC"}),
    [](const testing::TestParamInfo<Mixed>& c) { return std::string(c.param.name); });

}  // namespace
