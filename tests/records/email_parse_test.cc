// Address-line parsing of CM_email: both forms, the syntax codes with their
// messages, lderr, GetDomain, odd bytes and long lines, and memory failure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "orblib/control.h"
#include "orblib/email.h"

// Replaceable nothrow allocation: a test can make the n-th allocation from
// now on fail. Forwarding to the throwing form keeps new[]/delete[] matched
// for the sanitizers.
namespace {
// A negative value means that no failure is armed. A value n of 0 or more lets n calls succeed and
// fails the one after: with 2, two calls pass and lower it to 0, the third returns null and leaves
// -1. The counter thus disarms itself, and a test can tell from its sign whether the failure was
// reached.
std::atomic<int> fail_countdown{-1};
}

// This replaces just the nothrow array form. Strings and containers in the tests allocate through
// other forms, so they do not use up the countdown.
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  int left = fail_countdown.load();
  if (left >= 0) {
    fail_countdown.store(left - 1);
    if (left == 0) return nullptr;
  }
  // The function is noexcept, so an exception from the throwing form would end the program. It is
  // turned into the null that callers of the nothrow form expect.
  try {
    return ::operator new[](size);
  } catch (...) {
    return nullptr;
  }
}

namespace {

// Messages come from a callback of our own, so that the expectations do not
// depend on any language table: 431 is the line prefix, id N reads "M<N>".
int FakeStrings(void*, uint32_t id, char* buffer, int size) {
  char text[64];
  if (id == 431)
    std::snprintf(text, sizeof(text), "Line %%i. ");
  else
    std::snprintf(text, sizeof(text), "M%u", id);
  // The copy is cut to the caller's buffer and terminated. The length returned is that of the text
  // stored, not of the text wanted.
  std::snprintf(buffer, static_cast<size_t>(size), "%s", text);
  return static_cast<int>(std::strlen(buffer));
}

// The callback sits in `control`, which outlives a single test. It is therefore saved before the
// fake goes in and put back afterwards, or later tests would get the "M<N>" texts.
class ParseTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = control.stringCallback;
    control.stringCallback = FakeStrings;
  }
  void TearDown() override { control.stringCallback = saved_; }
  StringCallback saved_ = nullptr;
};

struct Case {
  const char* line;
  // -1 stands for no line number and leaves the "Line N. " prefix out of the comment. Zero is a
  // real number and is printed.
  int line_no;
  int state;
  int result;
  const char* email;    // expected `email` (for codes 1-5: the raw line)
  const char* comment;  // expected comment, or null for none
};

// Writes tab, CR and LF as escapes so that a failing case stays on one line of the trace. The
// brackets make leading and trailing blanks visible; other bytes pass unchanged.
std::string Describe(const char* line) {
  std::string out;
  for (const char* p = line; *p; ++p) {
    if (*p == '\t') out += "\\t";
    else if (*p == '\r') out += "\\r";
    else if (*p == '\n') out += "\\n";
    else out += *p;
  }
  return "[" + out + "]";
}

// The ASSERT macros leave just this helper, which keeps a null string from being read further
// down. The caller's loop then goes on with the next case.
void ExpectParsed(const CM_email& r, const Case& c) {
  SCOPED_TRACE(Describe(c.line));
  EXPECT_EQ(r.state.load(), c.state);
  EXPECT_EQ(r.result.load(), c.result);
  ASSERT_NE(r.email, nullptr);
  EXPECT_STREQ(r.email, c.email);
  ASSERT_NE(r.raw_line, nullptr);
  // The raw line has to survive whole in both outcomes, even where `email` holds just the address
  // cut out of it.
  EXPECT_STREQ(r.raw_line, c.line);
  // An accepted line must have neither comment nor log. A refused one has both, and the log is the
  // comment plus CR LF.
  if (c.comment == nullptr) {
    EXPECT_EQ(r.comment.load(), nullptr);
    EXPECT_EQ(r.log.load(), nullptr);
  } else {
    ASSERT_NE(r.comment.load(), nullptr);
    EXPECT_STREQ(r.comment.load(), c.comment);
    ASSERT_NE(r.log.load(), nullptr);
    EXPECT_EQ(std::string(r.log.load()), std::string(c.comment) + "\r\n");
  }
  EXPECT_EQ(r.line_no, c.line_no);
  EXPECT_EQ(r.tag, -1);
}

constexpr int kReady = Ready, kDone = Complete;

// The two-argument constructor takes the line and its number and parses as free text. Spaces alone
// count as a void line (M436), but three tabs do not: they are long enough and lack an "@", hence
// M435. "ab" is refused for its length (M432) before the missing "@" matters.
TEST_F(ParseTest, FreeTextForm) {
  const Case cases[] = {
      // void lines, too short, no "@"
      {"", -1, kDone, BadSyntax, "", "M436"},
      {"     ", -1, kDone, BadSyntax, "     ", "M436"},
      {"     ", 3, kDone, BadSyntax, "     ", "Line 3. M436"},
      {"ab", -1, kDone, BadSyntax, "ab", "M432"},
      {" a@ ", 12, kDone, BadSyntax, " a@ ", "Line 12. M432"},
      {"abc", -1, kDone, BadSyntax, "abc", "M435"},
      {"\t\t\t", -1, kDone, BadSyntax, "\t\t\t", "M435"},
      // angle brackets
      {"John Smith <john@example.com>", -1, kReady, Unknown, "john@example.com", nullptr},
      {"<john@example.com>", -1, kReady, Unknown, "john@example.com", nullptr},
      {"  \"Smith, John\" <john@example.com>  \r\n", 4, kReady, Unknown, "john@example.com",
       nullptr},
      {"john@example.com>", -1, kDone, BadSyntax, "john@example.com>", "M433"},
      {"<>@a", -1, kDone, BadSyntax, "<>@a", "M434"},
      {"<x>@a.com", -1, kDone, BadSyntax, "<x>@a.com", "M434"},
      {"name> x <a@b.com", -1, kDone, BadSyntax, "name> x <a@b.com", "M434"},
      {"<john@example.com", -1, kReady, Unknown, "<john@example.com", nullptr},
      {"x <a@b@c.com>", -1, kDone, BadSyntax, "x <a@b@c.com>", "M432"},
      // quotes around a lone address
      {"'john@example.com'", -1, kReady, Unknown, "john@example.com", nullptr},
      {"\"john@example.com\"", -1, kReady, Unknown, "john@example.com", nullptr},
      {"\"\"a@b.co\"\"\"", -1, kReady, Unknown, "a@b.co", nullptr},
      // word search
      {"Bobby Leeds john@example.com", -1, kReady, Unknown, "john@example.com", nullptr},
      {"Al john@example.com", -1, kDone, BadSyntax, "Al john@example.com", "M435"},
      // a short word stays joined only until a longer word ends the run
      {"Jo Smith john@example.com", -1, kReady, Unknown, "john@example.com", nullptr},
      {"Al Jo Bo john@example.com", -1, kDone, BadSyntax, "Al Jo Bo john@example.com", "M435"},
      {"john@example.com Jo", -1, kReady, Unknown, "john@example.com", nullptr},
      {"a@b c@d.com", -1, kReady, Unknown, "a@b", nullptr},
      {"john@example.com John", -1, kReady, Unknown, "john@example.com", nullptr},
      {"John 'john@example.com'", -1, kReady, Unknown, "'john@example.com", nullptr},
      {"John\tjohn@example.com", -1, kReady, Unknown, "john@example.com", nullptr},
      {"john@example.com\tJohn", -1, kReady, Unknown, "john@example.com", nullptr},
      {"mail: john@example.com (home)", -1, kReady, Unknown, "john@example.com", nullptr},
      {"\tjohn@example.com \t\r\n", -1, kReady, Unknown, "john@example.com", nullptr},
      {"a@b.c\r\nxyz", -1, kReady, Unknown, "a@b.c", nullptr},
      // validation of the candidate
      {"@example.com", -1, kDone, BadSyntax, "@example.com", "M432"},
      {"john@", -1, kDone, BadSyntax, "john@", "M432"},
      {"a@b@example.com", -1, kDone, BadSyntax, "a@b@example.com", "M432"},
      {"john@localhost", -1, kReady, Unknown, "john@localhost", nullptr},
      {"john@example.", -1, kDone, BadSyntax, "john@example.", "M432"},
      {"john@example..com", -1, kDone, BadSyntax, "john@example..com", "M432"},
      {"john@ex--ample.com", -1, kDone, BadSyntax, "john@ex--ample.com", "M432"},
      {"john@ex_ample.com", -1, kDone, BadSyntax, "john@ex_ample.com", "M432"},
      {"john@ex-ample.com", -1, kReady, Unknown, "john@ex-ample.com", nullptr},
      {"john@example-", -1, kReady, Unknown, "john@example-", nullptr},
      {"john@ex-.com", -1, kDone, BadSyntax, "john@ex-.com", "M432"},
      {"john@-example.com", -1, kDone, BadSyntax, "john@-example.com", "M432"},
      {"john@.example.com", -1, kDone, BadSyntax, "john@.example.com", "M432"},
      {"john@[127.0.0.1]", -1, kReady, Unknown, "john@[127.0.0.1]", nullptr},
      {"john@[]", -1, kReady, Unknown, "john@[]", nullptr},
      {"john@a[127.0.0.1]", -1, kDone, BadSyntax, "john@a[127.0.0.1]", "M432"},
      {"john@[127.0.0.1]x", -1, kDone, BadSyntax, "john@[127.0.0.1]x", "M432"},
      {"john@[127.0.0.1.]", -1, kDone, BadSyntax, "john@[127.0.0.1.]", "M432"},
      // bytes of 128 and more: the mailbox is not checked, the domain is
      {"j\xc3\xb6hn@example.com", -1, kReady, Unknown, "j\xc3\xb6hn@example.com", nullptr},
      {"john@ex\xc3\xa4mple.com", -1, kDone, BadSyntax, "john@ex\xc3\xa4mple.com", "M432"},
      {"\xff\xfe\x80@\x81", 1, kDone, BadSyntax, "\xff\xfe\x80@\x81", "Line 1. M432"},
  };
  // A new record is built for every case because a record that already holds a line ignores
  // another one.
  for (const Case& c : cases) {
    CM_email r(c.line, c.line_no);
    EXPECT_EQ(r.csv_form, 0);
    ExpectParsed(r, c);
  }
}

TEST_F(ParseTest, CsvForm) {
  const Case cases[] = {
      {"Name,john@example.com,other@example.com", 2, kReady, Unknown, "john@example.com",
       nullptr},
      {"x,a@b,c", 2, kDone, BadSyntax, "x,a@b,c", "Line 2. M432"},
      {"Name,\"john@example.com\",x", -1, kReady, Unknown, "john@example.com", nullptr},
      {"Name, john@example.com", -1, kReady, Unknown, " john@example.com", nullptr},
      {"", 5, kDone, BadSyntax, "", "Line 5. M436"},
      {",,,,", -1, kDone, BadSyntax, ",,,,", "M432"},
      {"a@b@c.com,@abcd,abcd@,john@example.com", -1, kReady, Unknown, "john@example.com",
       nullptr},
      {"Joe <j@x.com>,k@y.com", -1, kReady, Unknown, "Joe <j@x.com>", nullptr},
      {"\"\"\"@\"\"", -1, kDone, BadSyntax, "\"\"\"@\"\"", "M432"},
      {"'\"a@b\"',x@y.com", -1, kReady, Unknown, "a@b", nullptr},
      {"john@example.com\r", -1, kReady, Unknown, "john@example.com\r", nullptr},
      {"no address here", -1, kDone, BadSyntax, "no address here", "M432"},
      {"john@ex_ample.", -1, kReady, Unknown, "john@ex_ample.", nullptr},
  };
  for (const Case& c : cases) {
    // With three arguments the form comes second and the line number third. With two, the second
    // is the line number, so a 1 there does not select CSV.
    CM_email r(c.line, 1, c.line_no);
    EXPECT_EQ(r.csv_form, 1);
    ExpectParsed(r, c);
  }
}

// A default record is Empty and owns nothing. GetDomain gives null there because no `email`
// exists, unlike the empty string for an `email` without "@".
TEST_F(ParseTest, ConstructorsAndDefaults) {
  CM_email empty;
  EXPECT_EQ(empty.state.load(), Empty);
  EXPECT_EQ(empty.result.load(), Unknown);
  EXPECT_EQ(empty.raw_line, nullptr);
  EXPECT_EQ(empty.email, nullptr);
  EXPECT_EQ(empty.GetDomain(), nullptr);
  EXPECT_EQ(empty.line_no, -1);
  EXPECT_EQ(empty.tag, -1);
  EXPECT_EQ(empty.slot_count, 0);
  EXPECT_EQ(empty.slots, nullptr);
  EXPECT_EQ(empty.engine, nullptr);
  EXPECT_EQ(empty.master.load(), nullptr);
  EXPECT_EQ(empty.logs_off, 0);
  EXPECT_EQ(empty.user_value, 0u);

  // The user value fills all 64 bits, so a cut to a narrower type on the way into the record would
  // show.
  CM_email valued("x y <a@b.com>", 1, 9, 0xfeedfacecafebeefull);
  EXPECT_EQ(valued.user_value, 0xfeedfacecafebeefull);
  EXPECT_EQ(valued.csv_form, 1);  // CSV: the whole field is the address
  EXPECT_STREQ(valued.email, "x y <a@b.com>");
  EXPECT_EQ(valued.line_no, 9);

  CM_email three("a@b.com", 0, 4);
  EXPECT_EQ(three.csv_form, 0);
  EXPECT_EQ(three.line_no, 4);
  EXPECT_STREQ(three.GetDomain(), "b.com");
}

TEST_F(ParseTest, SetEmailOnlyOnEmptyRecords) {
  CM_email r;
  // A null line is ignored altogether: the record stays Empty and the line number 5 is not stored
  // either.
  r.SetEmail(nullptr, 0, 5);
  EXPECT_EQ(r.state.load(), Empty);
  EXPECT_EQ(r.line_no, -1);

  r.SetEmail("first@example.com", 0, 5);
  ASSERT_EQ(r.state.load(), Ready);
  // Address, form and line number all differ from the first call, so a refused call that still
  // changed one of them would be noticed.
  r.SetEmail("second@example.com", 1, 6);
  EXPECT_STREQ(r.email, "first@example.com");
  EXPECT_EQ(r.line_no, 5);
  EXPECT_EQ(r.csv_form, 0);

  // The 1 is a line number here. A refused line leaves the record Complete, which is as closed to
  // a new line as Ready is.
  CM_email bad("ab", 1);
  ASSERT_EQ(bad.state.load(), Complete);
  bad.SetEmail("good@example.com", 0, 2);
  EXPECT_STREQ(bad.email, "ab");
  EXPECT_EQ(bad.result.load(), BadSyntax);
  EXPECT_EQ(bad.line_no, 1);
}

// Codes 6 to 8 mark a record as filtered and leave its address alone. The message id is 431 plus
// the code, so 6 gives M437 and 8 gives M439.
TEST_F(ParseTest, LderrFiltersAReadyRecord) {
  struct {
    int code;
    int line_no;
    const char* comment;
  } cases[] = {
      {6, 7, "Line 7. M437"},
      {7, -1, "M438"},
      {8, 0, "Line 0. M439"},
  };
  for (const auto& c : cases) {
    CM_email r("john@example.com", c.line_no);
    ASSERT_EQ(r.state.load(), Ready);
    r.lderr(c.code);
    EXPECT_EQ(r.state.load(), Complete);
    EXPECT_EQ(r.result.load(), Filtered);
    EXPECT_STREQ(r.email, "john@example.com");
    EXPECT_STREQ(r.comment.load(), c.comment);
    EXPECT_EQ(std::string(r.log.load()), std::string(c.comment) + "\r\n");
  }
}

// A parser code gives BadSyntax even to a line that parsed well: code 3 maps to message 431 + 3 =
// 434. The second call then shows that a record already Complete can be given another verdict.
TEST_F(ParseTest, LderrWithParserCodeReplacesEmailAndTexts) {
  CM_email r("john@example.com", -1);
  r.lderr(3);
  EXPECT_EQ(r.state.load(), Complete);
  EXPECT_EQ(r.result.load(), BadSyntax);
  EXPECT_STREQ(r.email, "john@example.com");
  EXPECT_STREQ(r.comment.load(), "M434");
  r.lderr(6);  // whatever its state; the texts are replaced, not appended
  EXPECT_EQ(r.result.load(), Filtered);
  EXPECT_STREQ(r.comment.load(), "M437");
  EXPECT_STREQ(r.log.load(), "M437\r\n");
}

TEST_F(ParseTest, LderrIgnoresCodesOutsideItsRange) {
  // 0 and 9 lie directly beside the accepted range of 1 to 8. The smallest int is written as a
  // subtraction because 2147483648 does not fit an int before the minus is applied.
  for (int code : {0, -1, 9, 1000, -2147483647 - 1}) {
    CM_email r("john@example.com", 3);
    r.lderr(code);
    EXPECT_EQ(r.state.load(), Ready) << code;
    EXPECT_EQ(r.comment.load(), nullptr) << code;
  }
}

// A refused line still has its raw text in `email`. Without an "@" in it the domain is an empty
// string, not null.
TEST_F(ParseTest, GetDomain) {
  CM_email no_at("abc", -1);
  ASSERT_NE(no_at.GetDomain(), nullptr);
  EXPECT_STREQ(no_at.GetDomain(), "");
  CM_email angle("Name <john@Example.COM>", -1);
  EXPECT_STREQ(angle.GetDomain(), "Example.COM");
  // On char pointers EXPECT_EQ compares addresses, not text. "john@" has five characters, so the
  // domain starts at offset 5 of the same buffer and lives no longer than that buffer does.
  EXPECT_EQ(angle.GetDomain(), angle.email + 5);  // points into `email`
}

TEST_F(ParseTest, LongAndHostileLinesStayInBounds) {
  // 64 KiB without "@", in both forms.
  std::string no_at(65536, 'x');
  for (int csv : {0, 1}) {
    CM_email r(no_at.c_str(), csv, 1);
    EXPECT_EQ(r.state.load(), Complete);
    EXPECT_EQ(r.result.load(), BadSyntax);
    // The refused line is kept at its full 65536 characters, so nothing may cut it to a fixed
    // size.
    EXPECT_EQ(std::strlen(r.email), no_at.size());
  }
  // A long domain takes the heap path of the domain check.
  std::string long_domain = "john@" + std::string(5000, 'a') + ".com";
  CM_email big(long_domain.c_str(), -1);
  EXPECT_EQ(big.state.load(), Ready);
  EXPECT_EQ(std::strlen(big.email), long_domain.size());
  // The forbidden underscore comes after 5000 good characters, so the refusal shows that the
  // domain check reads a long name to its end.
  std::string long_bad = "john@" + std::string(5000, 'a') + "_.com";
  CM_email big_bad(long_bad.c_str(), -1);
  EXPECT_EQ(big_bad.result.load(), BadSyntax);

  // Random bytes (no NUL) built around the characters the parser cares about.
  std::mt19937 rng(20240501);
  // This is an array of 19 characters without a terminator, so sizeof gives the number of choices
  // and no NUL can be drawn from it.
  const char interesting[] = {' ', '\t', '<', '>', '@', '"', '\'', ',', '.', '-', '[', ']',
                              '\r', '\n', 'a', 'Z', '0', '\x80', '\xff'};
  for (int round = 0; round < 3000; ++round) {
    // The first 2900 rounds use 0 to 39 characters, which reach many small combinations quickly.
    // The last 100 go up to 69999.
    size_t length = rng() % (round < 2900 ? 40 : 70000);
    std::string line(length, 'a');
    for (char& ch : line) {
      // 1 + rng() % 255 lies between 1 and 255. With no NUL inside, c_str() passes the whole line
      // and the string comparisons below cover its full length.
      ch = (rng() % 3 == 0) ? static_cast<char>(1 + rng() % 255)
                            : interesting[rng() % sizeof(interesting)];
    }
    for (int csv : {0, 1}) {
      CM_email r(line.c_str(), csv, round);
      int s = r.state.load();
      ASSERT_TRUE(s == Ready || s == Complete);
      ASSERT_STREQ(r.raw_line, line.c_str());
      // Whatever the bytes, one of two outcomes must hold: Ready with an "@" in the address and no
      // comment, or Complete with BadSyntax and the raw line in `email`.
      if (s == Ready) {
        ASSERT_EQ(r.comment.load(), nullptr);
        ASSERT_NE(std::strchr(r.email, '@'), nullptr);
      } else {
        ASSERT_EQ(r.result.load(), BadSyntax);
        ASSERT_STREQ(r.email, line.c_str());
      }
    }
  }
}

TEST_F(ParseTest, MemoryFailureLeavesTheRecordEmpty) {
  const char* lines[] = {"Name <john@example.com>", "ab", "",
                         "john@" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
                         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"};
  for (const char* line : lines) {
    for (int csv : {0, 1}) {
      bool failed_once = false;
      // Each pass fails an allocation one place later. If a parse makes three, passes 0, 1 and 2
      // hit the failure, and pass 3 gets through and leaves the loop.
      for (int nth = 0; nth < 10; ++nth) {
        // The record starts out Empty, so the countdown is armed after construction and counts
        // just the allocations of SetEmail.
        CM_email r;
        fail_countdown.store(nth);
        r.SetEmail(line, csv, 2);
        bool failure_hit = fail_countdown.load() < 0;
        // A parse that succeeded leaves a positive or zero rest in the counter. Unless it is
        // disarmed here, that rest would strike a later, unrelated allocation.
        fail_countdown.store(-1);
        SCOPED_TRACE(std::string(line) + " csv " + std::to_string(csv) + " nth " +
                     std::to_string(nth));
        // A failure must undo everything: buffers obtained before the failing call may not remain
        // in the record, whether the line was a good or a refused one.
        if (failure_hit) {
          failed_once = true;
          EXPECT_EQ(r.state.load(), Empty);
          EXPECT_EQ(r.raw_line, nullptr);
          EXPECT_EQ(r.email, nullptr);
          EXPECT_EQ(r.comment.load(), nullptr);
          EXPECT_EQ(r.log.load(), nullptr);
          // An Empty record takes a line again once memory is back.
          r.SetEmail(line, csv, 2);
          EXPECT_NE(r.state.load(), Empty);
        } else {
          EXPECT_NE(r.state.load(), Empty);
          break;  // every allocation of this parse succeeded
        }
      }
      // Guards against an empty test. If the parser no longer allocated through the replaced
      // operator, no failure would be injected and the loop would pass without checking anything.
      EXPECT_TRUE(failed_once);
    }
  }
}

// This test stands outside the fixture because that would install the fake callback. The EXPECT
// macros do not return early, so the line that restores the callback is reached even when a text
// differs.
TEST(ParseCatalogueTest, CommentsAreTheCataloguesTexts) {
  // Without a callback the texts come from the library's own catalogue.
  StringCallback saved = control.stringCallback;
  control.stringCallback = nullptr;
  CM_email bad("ab", 3);
  EXPECT_STREQ(bad.comment.load(), "Line 3. Parse error. Bad e-mail syntax, see help for more info.");
  CM_email angles("john@example.com>", -1);
  EXPECT_STREQ(angles.comment.load(), "Parse error. Unbalanced angles '<' and  '>' found.");
  control.stringCallback = saved;
}

}  // namespace
