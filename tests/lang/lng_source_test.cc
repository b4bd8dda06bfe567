/*
 * Checks the path from a text source to a binary table image and back. ParseLngSource turns UTF-8
 * lines into a table of code page bytes, BuildLngImage packs such a table, ParseLngImage unpacks
 * it, and FormatLngSource writes a table out as source again. Fixed inputs pin the accepted syntax
 * and the error texts, and the last test sends randomly edited sources through the same chain.
 * Each test builds its own tables, so the tests do not depend on their order.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "lang/lng_image.h"
#include "lang/lng_text.h"

namespace {

TEST(LngSource, ParsesHeaderEscapesAndSortsIds) {
  // The lines mix what the parser has to put up with: a comment, an empty line, a CR before the
  // LF, blanks before the id and after the closing quote, and ids out of order. Letters are
  // converted from UTF-8 to 1251, while the escape \xC0 stands for that byte as it is.
  const char* text =
      "# comment\n"
      "@charset 204\r\n"
      "@extra 7\n"
      "@codepage 1251\n"
      "\n"
      "423\t\"------\\r\\nРезультат: \"\n"
      "  99 \" Второй\"  \n"
      "5\t\"tab\\there \\\"q\\\" back\\\\slash \\xC0\" \n";
  LngSource source;
  std::string error;
  ASSERT_TRUE(ParseLngSource(text, &source, &error)) << error;
  EXPECT_EQ(source.table.charset, 204u);
  EXPECT_EQ(source.table.extra, 7u);
  EXPECT_EQ(source.code_page, 1251);
  ASSERT_EQ(source.table.entries.size(), 4u);
  // Id 2, the code page, is added from the header.
  EXPECT_EQ(source.table.entries[0].id, 2u);
  EXPECT_EQ(source.table.entries[0].text, "1251");
  EXPECT_EQ(source.table.entries[1].id, 5u);
  EXPECT_EQ(source.table.entries[1].text, "tab\there \"q\" back\\slash \xC0");
  EXPECT_EQ(source.table.entries[2].id, 99u);
  EXPECT_EQ(source.table.entries[2].text, " \xC2\xF2\xEE\xF0\xEE\xE9");
  EXPECT_EQ(source.table.entries[3].text, "------\r\n\xD0\xE5\xE7\xF3\xEB\xFC\xF2\xE0\xF2: ");
}

TEST(LngSource, DefaultsWithoutHeader) {
  LngSource source;
  std::string error;
  // The last line may end without a newline. The literals are split before the e because a hex
  // escape takes in all hex digits that follow it.
  ASSERT_TRUE(
      ParseLngSource("1 \"Gr\xC3\xBC\xC3\x9F"
                     "e\"",
                     &source, &error))
      << error;
  EXPECT_EQ(source.table.charset, 0u);
  EXPECT_EQ(source.table.extra, 3u);
  EXPECT_EQ(source.code_page, 1252);
  EXPECT_EQ(source.table.entries[0].text,
            "Gr\xFC\xDF"
            "e");
}

TEST(LngSource, MistakesAreReportedWithTheirLine) {
  // A duplicate id and a code page clash are reported without a line number. 4294967296 is 2^32
  // and does not fit an id; 4294967295 fits but is taken by the end pair.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"1 \"a\"\n1 \"b\"\n", "id 1 appears twice"},
      {"1 \"a\n", "line 1: missing closing quote"},
      {"\n1 \"\\q\"", "line 2: unknown escape \\q"},
      {"1 \"\\x0\"", "line 1: \\x needs two hex digits and may not be 00"},
      {"1 \"\\x00\"", "line 1: \\x needs two hex digits and may not be 00"},
      {"1 \"\xE6\x97\xA5\"", "line 1: text not representable in code page 1252"},
      {"x \"a\"", "line 1: expected an id and a quoted text"},
      {"4294967296 \"a\"", "line 1: expected an id and a quoted text"},
      {"4294967295 \"a\"", "line 1: id 4294967295 marks the end of the index"},
      {"1 \"a\" b", "line 1: text after the closing quote"},
      {"@codepage 437", "line 1: unknown code page"},
      {"@language 1", "line 1: unknown header @language"},
      {"@charset", "line 1: header line needs a decimal number"},
      {"1 \"a\"\n@charset 0", "line 2: header lines must come before the first text"},
      {"@codepage 1251\n2 \"1252\"", "id 2 names code page \"1252\" but @codepage is 1251"},
  };
  for (const auto& c : cases) {
    LngSource source;
    std::string error;
    EXPECT_FALSE(ParseLngSource(c.text, &source, &error)) << c.text;
    // Only the start is compared, so a message may go on after the expected words.
    EXPECT_EQ(error.substr(0, strlen(c.error)), c.error) << c.text;
  }
  LngSource source;
  std::string error;
  // The explicit length 7 keeps the NUL and the two characters behind it; without it the string
  // would end after the a.
  EXPECT_FALSE(ParseLngSource(std::string("1 \"a\0b\"", 7), &source, &error));
}

TEST(LngSource, FormatAndParseGiveTheSameTableBack) {
  LngTable table;
  table.charset = 238;
  table.extra = 3;
  std::string all_bytes;
  for (int b = 1; b < 256; ++b) all_bytes.push_back(static_cast<char>(b));
  for (int code_page : {1250, 1251, 1252}) {
    // Id 2 has to match the code page, since the parser rejects a source whose id 2 and @codepage
    // differ. all_bytes leaves out 0, which would end the text.
    table.entries = {
        {1, "plain"}, {2, std::to_string(code_page)}, {96, "Try \"%s\"\r\n\t\\"}, {700, all_bytes}};
    const std::string text = FormatLngSource(table, code_page);
    LngSource source;
    std::string error;
    ASSERT_TRUE(ParseLngSource(text, &source, &error)) << error << "\n" << text;
    EXPECT_EQ(source.code_page, code_page);
    EXPECT_EQ(BuildLngImage(source.table), BuildLngImage(table)) << code_page;
  }
}

TEST(LngImage, BuildAndParse) {
  LngTable table;
  table.charset = 204;
  // With their NULs the texts take 2 + 1 + 4 = 7 bytes, so the image has 24 + 24 + 7 = 55.
  table.entries = {{1, "a"}, {2, ""}, {3, "ccc"}};
  const std::string image = BuildLngImage(table);
  // 24 + 8N + T bytes: the text area ends with the last NUL.
  EXPECT_EQ(image.size(), 24u + 8u * 3u + 7u);
  EXPECT_EQ(image.substr(0, 4), std::string("LNG\x01"));
  LngTable back;
  ASSERT_TRUE(ParseLngImage(image.data(), image.size(), &back));
  EXPECT_EQ(back.charset, 204u);
  ASSERT_EQ(back.entries.size(), 3u);
  EXPECT_EQ(back.entries[2].text, "ccc");
  // One byte less cuts off the NUL of "ccc", which is enough for a rejection.
  EXPECT_FALSE(ParseLngImage(image.data(), image.size() - 1, &back));
  EXPECT_FALSE(ParseLngImage(nullptr, 0, &back));
}

}  // namespace

namespace {

// Random and mangled sources: parsing either succeeds with a table that
// builds a valid image or fails with a message, never more.
TEST(LngSource, MangledSourcesFailCleanly) {
  const std::string seed =
      "@charset 204\n@codepage 1251\n1\t\"\xD0\xA0\xD1\x83\xD1\x81\"\n96\t\"Try %s\\r\\n\\x41\"\n";
  // The fixed seed gives the same edits in each run, so a failing round can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string text = seed;
    const int edits = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < edits; ++i) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0:
          text[at] = static_cast<char>(random());
          break;
        case 1:
          text.erase(at, 1 + random() % 3);
          break;
        default:
          // The literal has seven characters; index 7 picks its terminating NUL, so NUL bytes are
          // inserted too.
          text.insert(at, 1, "\"\\x@\n\r0"[random() % 8]);
          break;
      }
      // The next random() % text.size() would divide by zero on an empty text.
      if (text.empty()) text = "x";
    }
    LngSource source;
    std::string error;
    if (ParseLngSource(text, &source, &error)) {
      const std::string image = BuildLngImage(source.table);
      LngTable back;
      EXPECT_TRUE(ParseLngImage(image.data(), image.size(), &back));
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
