// Bounded copy and append into fixed-size buffers, and ASCII lower-casing.
#include "platform/bounded_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(BoundedText, CopyCutsToTheBufferAndAlwaysEndsWithNul) {
  struct {
    const char* text;
    size_t size;
    const char* expected;
  } cases[] = {
      {"mx.example.org", 32, "mx.example.org"},
      {"mx.example.org", 15, "mx.example.org"},  // exactly fits with its NUL
      {"mx.example.org", 14, "mx.example.or"},
      {"mx.example.org", 1, ""},
      {"", 8, ""},
      {nullptr, 8, ""},  // null counts as empty
  };
  for (const auto& c : cases) {
    char buffer[40];
    // The filler makes a stray write visible. The array is larger than the biggest size in the
    // cases, so the byte just behind the given size can still be read.
    std::memset(buffer, 'X', sizeof buffer);
    size_t n = platform::CopyBounded({buffer, c.size}, c.text);
    EXPECT_STREQ(buffer, c.expected) << c.size;
    // The result counts the characters kept, without the NUL.
    EXPECT_EQ(n, std::strlen(c.expected));
    EXPECT_EQ(buffer[c.size], 'X') << "wrote past the buffer of " << c.size;
  }
  char untouched = 'X';
  // With size 0 there is no room even for the NUL, so nothing may be written.
  EXPECT_EQ(platform::CopyBounded({&untouched, 0}, "abc"), 0u);
  EXPECT_EQ(untouched, 'X');
}

TEST(BoundedText, ReadsAnUnterminatedSourceOnlyAsFarAsItCanKeep) {
  const char field[4] = {'a', 'b', 'c', 'd'};  // no NUL
  char out[3];
  // Two characters and the NUL fill the three bytes. Measuring the source first, as strlen does,
  // would run past the end of field.
  EXPECT_EQ(platform::CopyBounded(out, field), 2u);
  EXPECT_STREQ(out, "ab");
  // A string_view may hold NULs and need not end with one.
  char view_out[8];
  EXPECT_EQ(platform::CopyBounded(view_out, std::string_view("x\0y", 3)), 3u);
  EXPECT_EQ(std::string(view_out, 3), std::string("x\0y", 3));
}

TEST(BoundedText, CopyWithinOneBufferMayOverlap) {
  char buffer[16] = "0123456789";
  // Source and destination share bytes, so the copy must behave like memmove; memcpy is undefined
  // here.
  platform::CopyBounded({buffer, sizeof buffer}, buffer + 2);
  EXPECT_STREQ(buffer, "23456789");
}

TEST(BoundedText, AppendFillsWhatIsLeft) {
  char line[10] = "Found";
  // Returns only what was added: 5 characters were there, 4 more and the NUL fill the 10 bytes.
  EXPECT_EQ(platform::AppendBounded(line, " 2 ("), 4u);
  EXPECT_STREQ(line, "Found 2 (");
  EXPECT_EQ(platform::AppendBounded(line, "mx"), 0u);  // full: 9 characters and the NUL
  EXPECT_STREQ(line, "Found 2 (");
  char no_nul[3] = {'a', 'b', 'c'};
  // A buffer without a NUL counts as full, so the search for its end must stop at its size.
  EXPECT_EQ(platform::AppendBounded(no_nul, "d"), 0u);
  EXPECT_EQ(no_nul[2], 'c');
}

TEST(BoundedText, LowerAsciiChangesOnlyAToZ) {
  EXPECT_EQ(platform::LowerAscii("MX.Example.ORG"), "mx.example.org");
  // C3 84 is a capital letter in UTF-8 whose small form is C3 A4; only the ASCII X may change.
  EXPECT_EQ(platform::LowerAscii("\xC3\x84@X"), "\xC3\x84@x");  // UTF-8 bytes kept
  EXPECT_EQ(platform::LowerAscii(""), "");
}

}  // namespace
