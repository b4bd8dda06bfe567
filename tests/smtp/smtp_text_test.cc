// Reply codes, comment shortening, line-break checks and the bracket form of
// an address.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "smtp/smtp_client.h"
#include "smtp/smtp_text.h"

namespace {

// The number may take up all four characters, so "25012345" gives 2501, and it ends sooner at the
// first character that can't continue it: "250-first line" gives 250 and "4x50" gives 4. A leading
// space or minus sign is accepted, and text without a number gives 0.
TEST(SmtpReplyCode, ReadsTheFirstFourCharactersAsANumber) {
  struct Case {
    const char* reply;
    int code;
  } cases[] = {
      {"250 ok", 250}, {"250-first line", 250}, {"550", 550}, {"2500 odd", 2500},
      {"25012345", 2501}, {"abc", 0},          {"", 0},      {" 25 x", 25},
      {"4x50", 4},      {"-250", -250},        {"5", 5},
  };
  for (const Case& c : cases) EXPECT_EQ(smtp_text::ReplyCode(c.reply), c.code) << c.reply;
}

TEST(SmtpComment, ShortensRepliesOf299CharactersOrMore) {
  char comment[620];
  std::string r298(298, 'a');
  smtp_text::CopyComment(comment, sizeof comment, r298.c_str());
  EXPECT_EQ(std::string(comment), r298);

  // One character past the longest reply kept whole: 295 characters plus three dots make 298, so a
  // shortened comment is no longer than an uncut one can be.
  std::string r299(299, 'b');
  smtp_text::CopyComment(comment, sizeof comment, r299.c_str());
  EXPECT_EQ(std::string(comment), std::string(295, 'b') + "...");

  std::string r5000(5000, 'c');
  smtp_text::CopyComment(comment, sizeof comment, r5000.c_str());
  EXPECT_EQ(std::strlen(comment), 298u);
}

TEST(SmtpComment, NeverWritesPastTheBuffer) {
  char small[10];
  std::memset(small, '#', sizeof small);
  // The size passed is 5, not the array's 10, so four characters and the terminator fit, and
  // small[5] is the first byte that must keep its '#'.
  smtp_text::CopyComment(small, 5, "0123456789");
  EXPECT_STREQ(small, "0123");
  EXPECT_EQ(small[5], '#');
}

TEST(SmtpText, LowerCasesAsciiLettersOnly) {
  // The space after \xC0 ends the hex escape; a digit directly behind it would be read as part of
  // the escape.
  char text[] = "SPAM Received FROM Your\xC0 1-Z";
  smtp_text::ToLowerAscii(text);
  EXPECT_STREQ(text, "spam received from your\xC0 1-z");
}

TEST(SmtpText, FindsLineBreaks) {
  EXPECT_FALSE(smtp_text::HasLineBreak("user@example.test"));
  EXPECT_FALSE(smtp_text::HasLineBreak(""));
  // A CR or LF alone counts as well as the pair, since a break inside an address would start a new
  // command line.
  EXPECT_TRUE(smtp_text::HasLineBreak("a\r\nRCPT TO:<b@x>"));
  EXPECT_TRUE(smtp_text::HasLineBreak("a\nb"));
  EXPECT_TRUE(smtp_text::HasLineBreak("a\rb"));
}

TEST(SmtpBracketAddress, RecognisesMailboxAtBracketedServer) {
  struct Case {
    const char* address;
    int result;
    const char* mailbox;
  } cases[] = {
      {"john@[10.0.0.1]", 1, "john"},
      {"a@[x]", 1, "a"},                   // one character between the brackets
      {"ab@[]", 0, ""},                    // none between them
      {"@[x]", 0, ""},                     // shorter than 5
      {"john@example.test", 0, ""},        // no bracket after '@'
      {"john@[10.0.0.1", 0, ""},           // no closing bracket at the end
      {"john@[1.2.3.4] ", 0, ""},          // ']' not last
      {"jo@hn@[1.2.3.4]", 0, ""},          // the first '@' counts
      {"john[1.2.3.4]", 0, ""},            // no '@'
      {"@[1.2.3.4]", 1, ""},               // empty mailbox, still the form
  };
  for (const Case& c : cases) {
    char out[64] = "untouched";
    EXPECT_EQ(SMTPClient::ParseBracketAddress(out, sizeof out, c.address), c.result) << c.address;
    if (c.result == 1) EXPECT_STREQ(out, c.mailbox) << c.address;
    else EXPECT_STREQ(out, "untouched") << c.address;
  }
}

TEST(SmtpBracketAddress, CutsTheMailboxToTheOutputSize) {
  char out[4];
  // Cutting still returns 1, so the result doesn't reveal that "longname" lost its end.
  EXPECT_EQ(SMTPClient::ParseBracketAddress(out, sizeof out, "longname@[1.2.3.4]"), 1);
  EXPECT_STREQ(out, "lon");
}

}  // namespace
