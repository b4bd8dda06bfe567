/*
 * Checks FormatText, which fills %s, %i and %d into a buffer of a given size. It returns the
 * number of characters written without the NUL, so a text that is cut gives the size less one, and
 * no buffer or no room gives 0. A table of templates covers the directives and the odd cases; the
 * single tests after it cover cutting.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <ostream>
#include <string>

#include "tests/support/case_name.h"

namespace {

// One template with its arguments and the exact result. In the rows for numbers a null text just
// means unused, but in the "%s" row it is the argument itself and must print as "(null)".
struct FormatCase {
  const char* format;
  const char* text;
  int number;
  const char* expected;
};

// What a failure shows of the case.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << '"' << c.format << '"'; }

class FormatCases : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatCases, FillsTemplate) {
  const FormatCase& c = GetParam();
  char buffer[128];
  memset(buffer, 'X', sizeof buffer);
  // Texts take the first argument, numbers the second, as the templates do.
  int n;
  // The test for both directives has to come first: "%s: %i" also contains %s and would otherwise
  // be called without its number.
  if (strstr(c.format, "%s") != nullptr && strstr(c.format, "%i") != nullptr) {
    n = platform::FormatText(buffer, sizeof buffer, c.format, c.text, c.number);
  } else if (strstr(c.format, "%s") != nullptr) {
    n = platform::FormatText(buffer, sizeof buffer, c.format, c.text);
  } else {
    // Templates without any argument come here too: for "end %" the number is passed and ignored.
    // An unknown directive is copied and takes no argument, so in "%x %i" the 5 goes to %i.
    n = platform::FormatText(buffer, sizeof buffer, c.format, c.number);
  }
  EXPECT_STREQ(c.expected, buffer);
  EXPECT_EQ(static_cast<int>(strlen(c.expected)), n);
}

// INT_MIN is among the rows because its positive value does not fit an int, so code that simply
// negates the number fails on it.
INSTANTIATE_TEST_SUITE_P(
    Templates, FormatCases,
    testing::Values(FormatCase{"Try DNS-server %s", "10.0.0.1", 0, "Try DNS-server 10.0.0.1"},
                    FormatCase{"Line %i. ", nullptr, 42, "Line 42. "},
                    FormatCase{"DNS REPLY: unknown error (%i)", nullptr, -7, "DNS REPLY: unknown error (-7)"},
                    FormatCase{"%i", nullptr, 0, "0"},
                    FormatCase{"%i", nullptr, INT_MIN, "-2147483648"},
                    FormatCase{"%d", nullptr, INT_MAX, "2147483647"},
                    FormatCase{"%s", nullptr, 0, "(null)"},
                    FormatCase{"[%s]", "", 0, "[]"},
                    FormatCase{"100%% of %i", nullptr, 3, "100% of 3"},
                    FormatCase{"%x %i", nullptr, 5, "%x 5"},
                    FormatCase{"end %", nullptr, 0, "end %"},
                    FormatCase{"%s: %i", "relays", 2, "relays: 2"}),
    [](const testing::TestParamInfo<FormatCase>& p) {
      // The index goes into the name because formats repeat, "%i" for one, and gtest needs each
      // name to be unique.
      return orblib_test::IndexedCaseName(p.index, p.param.format);
    });

TEST(FormatText, CutsToBufferAndAlwaysTerminates) {
  const std::string full = "RESULT: somebody@example.com exist (250 OK)";
  // The full text has 43 characters, so the sizes run from 1 to 45: size 43 still loses the
  // closing bracket, 44 is the first that fits, and 45 shows that spare room changes nothing.
  for (int size = 1; size <= static_cast<int>(full.size()) + 2; ++size) {
    char buffer[64];
    memset(buffer, 'X', sizeof buffer);
    const int n = platform::FormatText(buffer, size, "RESULT: %s exist (%s)", "somebody@example.com", "250 OK");
    const int expected = std::min<int>(size - 1, static_cast<int>(full.size()));
    ASSERT_EQ(expected, n) << "size " << size;
    ASSERT_EQ(full.substr(0, static_cast<size_t>(expected)), std::string(buffer)) << "size " << size;
    // Nothing beyond the capacity is touched.
    for (int i = size; i < static_cast<int>(sizeof buffer); ++i) ASSERT_EQ('X', buffer[i]) << "size " << size;
  }
}

TEST(FormatText, NumberCutInTheMiddle) {
  char buffer[4];
  // Digits are cut like any other text: three characters and the NUL fill the buffer.
  EXPECT_EQ(3, platform::FormatText(buffer, sizeof buffer, "%i", -123456));
  EXPECT_STREQ("-12", buffer);
}

TEST(FormatText, NothingWrittenWithoutRoom) {
  char buffer[2] = {'X', 'X'};
  EXPECT_EQ(0, platform::FormatText(buffer, 0, "%s", "abc"));
  // A negative size counts as no room; taken as an unsigned number it would be huge.
  EXPECT_EQ(0, platform::FormatText(buffer, -5, "%s", "abc"));
  EXPECT_EQ('X', buffer[0]);
  EXPECT_EQ(0, platform::FormatText(nullptr, 10, "%s", "abc"));
}

TEST(FormatText, LongTextIntoSmallBuffer) {
  const std::string big(100000, 'a');
  char buffer[300];
  // The text is far longer than the buffer, so the cut falls inside the argument and the rest of
  // the template is dropped.
  EXPECT_EQ(299, platform::FormatText(buffer, sizeof buffer, "Check via %s SMTP-server", big.c_str()));
  EXPECT_EQ(299u, strlen(buffer));
}

}  // namespace
