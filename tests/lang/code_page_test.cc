#include "lang/code_page.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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
  EXPECT_EQ(out,
            "Pr\xFC"
            "fen \x84\xDF\x93 \x80");
  EXPECT_EQ(CodePageToUtf8(1251, std::string("\xB8\xA8")), "ёЁ");
}

TEST(CodePage, CharactersTheCodePageLacksAreRefused) {
  std::string out;
  size_t bad = 99;
  EXPECT_FALSE(Utf8ToCodePage(1252, "ab Ж", &out, &bad));
  EXPECT_EQ(bad, 3u);
  EXPECT_FALSE(Utf8ToCodePage(1251, "ü", &out, nullptr));
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xE2\x82", &out, nullptr));          // cut sequence
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xC0\xAF", &out, nullptr));          // overlong
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xED\xA0\x80", &out, nullptr));      // surrogate
  EXPECT_FALSE(Utf8ToCodePage(1252, "\xF0\x9F\x98\x80", &out, nullptr));  // outside the page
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

}  // namespace
