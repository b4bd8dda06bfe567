// Lines of hostile and careless input files: byte-order marks, UTF-16,
// over-long lines, binary data.
#include "cli/line_reader.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cli/input.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

using ambrelle::LineReader;
using Status = LineReader::Status;

// Builds the bytes by hand, one code unit at a time, so the result does not depend on the byte
// order of the machine. For U+00FC it gives FC 00 in little-endian and 00 FC in big-endian.
// Surrogates are not checked, which lets a case put a stray one into its input.
std::string Utf16(const std::u16string& text, bool little_endian, bool mark) {
  std::string out;
  auto put = [&](char16_t unit) {
    const char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
    out += little_endian ? lo : hi;
    out += little_endian ? hi : lo;
  };
  // The mark goes through put like the text, so it comes out as FF FE or FE FF to match the byte
  // order chosen.
  if (mark) put(0xFEFF);
  for (char16_t unit : text) put(unit);
  return out;
}

struct Source {
  const char* name;
  std::string bytes;
  // The limit counts the text without its line end: with 16, sixteen bytes and "\r\n" still fit,
  // and seventeen are too long.
  size_t max_line;
  // What each call of Next gives: "L:text" for a line, "T:first bytes" for
  // a too-long line, "B" binary, "E" the end.
  std::vector<std::string> expected;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name instead of its raw
// bytes.
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

// Everything a reader gives for `bytes`, read through a pipe as standard
// input would be.
std::vector<std::string> ReadAll(const std::string& bytes, size_t max_line) {
  int fds[2];
  if (pipe(fds) != 0) return {"pipe failed"};
  // Writing needs a thread of its own because a pipe holds only a limited amount: with a 64 MiB
  // input, write would block for ever if nobody read at the same time.
  std::thread writer([&] {
    size_t done = 0;
    while (done < bytes.size()) {
      // write may take fewer bytes than offered, so the loop goes on from what is done.
      const ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // The reader sees the end of input only once the write end is closed; without this its last
    // read would wait for ever.
    close(fds[1]);
  });
  LineReader reader(fds[0], max_line);
  std::vector<std::string> got;
  // The cap stops a reader that never reports its end. The surplus entries then fail the
  // comparison, as the expected lists are much shorter.
  for (int i = 0; i < 100; ++i) {
    std::string line;
    const Status status = reader.Next(&line);
    if (status == Status::kLine) got.push_back("L:" + line);
    else if (status == Status::kTooLong) got.push_back("T:" + line);
    else if (status == Status::kBinary) got.push_back("B");
    else if (status == Status::kError) got.push_back("error");
    if (status != Status::kLine && status != Status::kTooLong) break;
  }
  got.push_back("E");
  // "E" was added whatever ended the loop, and is taken off again after "B". So binary input gives
  // {"B"}, empty input {"E"} and a read error {"error", "E"}. The size check keeps size() - 2 from
  // wrapping round when "E" stands alone.
  if (got.size() > 1 && got[got.size() - 2] == "B") got.pop_back();
  // Joined while the read end is still open: writing to a pipe without a reader raises SIGPIPE,
  // which by default ends the process.
  writer.join();
  close(fds[0]);
  return got;
}

class Sources : public testing::TestWithParam<Source> {};

TEST_P(Sources, GiveTheirLines) { EXPECT_EQ(GetParam().expected, ReadAll(GetParam().bytes, GetParam().max_line)); }

const size_t kMiB = 1 << 20;

// Literals are split after "\xBF" and the like because a hex escape swallows any hex digits that
// follow, and 'a' and 'b' are such digits. Strings holding NUL are given a length, or they would
// stop at the first one. In TooLongCutsBeforeACharacter the two-byte character would straddle the
// end of the prefix, so the prefix comes back one byte shorter.
INSTANTIATE_TEST_SUITE_P(
    Cases, Sources,
    testing::Values(
        Source{"PlainLines", "a@b.c\r\nx\n\nlast", kMiB, {"L:a@b.c", "L:x", "L:", "L:last", "E"}},
        Source{"Empty", "", kMiB, {"E"}},
        Source{"OneByte", "a", kMiB, {"L:a", "E"}},
        Source{"Utf8MarkIsDropped", "\xEF\xBB\xBF" "a@b.c\nx\n", kMiB, {"L:a@b.c", "L:x", "E"}},
        Source{"OnlyTheFirstMarkIsDropped", "\xEF\xBB\xBF" "a\n\xEF\xBB\xBF" "b\n", kMiB,
               {"L:a", "L:\xEF\xBB\xBF" "b", "E"}},
        Source{"Utf8MarkAlone", "\xEF\xBB\xBF", kMiB, {"E"}},
        Source{"Utf16LeWithMark", Utf16(u"a@b.c\r\nj\u00fcrgen@x.de\r\n", true, true), kMiB,
               {"L:a@b.c", "L:j\xC3\xBCrgen@x.de", "E"}},
        Source{"Utf16BeWithMark", Utf16(u"a@b.c\nz@y.com", false, true), kMiB, {"L:a@b.c", "L:z@y.com", "E"}},
        Source{"Utf16LeWithoutMark", Utf16(u"alice@good.test\r\nbob@good.test\r\n", true, false), kMiB,
               {"L:alice@good.test", "L:bob@good.test", "E"}},
        Source{"Utf16BeWithoutMark", Utf16(u"alice@good.test\nbob@good.test\n", false, false), kMiB,
               {"L:alice@good.test", "L:bob@good.test", "E"}},
        Source{"Utf16LeCyrillicNamesWithoutMark", Utf16(u"\u0418\u0432\u0430\u043d <ivan@x.ru>\r\n", true, false),
               kMiB, {"L:\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <ivan@x.ru>", "E"}},
        Source{"Utf16SurrogatePairsAndStrays", Utf16(u"a\U0001F600b\xD800z\n\xDC00\n", true, true), kMiB,
               {"L:a\xF0\x9F\x98\x80" "b\xEF\xBF\xBDz", "L:\xEF\xBF\xBD", "E"}},
        Source{"Utf16OddLastByte", Utf16(u"ab", true, true) + "c", kMiB, {"L:ab\xEF\xBF\xBD", "E"}},
        Source{"NulBytesAreBinary", std::string(4096, '\0'), kMiB, {"B"}},
        Source{"AFewNulBytesInTextAreNot", std::string("x\0y\n", 4) + std::string(40, 'z') + "\n", kMiB,
               {"L:" + std::string("x\0y", 3), "L:" + std::string(40, 'z'), "E"}},
        Source{"LineAtTheLimitFits", std::string(16, 'a') + "\r\n" + std::string(16, 'b') + "\n", 16,
               {"L:" + std::string(16, 'a'), "L:" + std::string(16, 'b'), "E"}},
        Source{"LineOverTheLimitIsTooLong", "first\n" + std::string(17, 'a') + "\nafter\n", 16,
               {"L:first", "T:" + std::string(17, 'a'), "L:after", "E"}},
        Source{"TooLongKeepsItsFirstBytes", std::string(300000, 'x') + "\nafter", 1024,
               {"T:" + std::string(LineReader::kTooLongPrefix, 'x'), "L:after", "E"}},
        Source{"TooLongLastLineWithoutEnd", "a\n" + std::string(5000, 'y'), 1024,
               {"L:a", "T:" + std::string(LineReader::kTooLongPrefix, 'y'), "E"}},
        Source{"TooLongCutsBeforeACharacter",
               std::string(LineReader::kTooLongPrefix - 1, 'x') + "\xC3\xBC" + std::string(2000, 'x') + "\n", 1024,
               {"T:" + std::string(LineReader::kTooLongPrefix - 1, 'x'), "E"}}),
    [](const testing::TestParamInfo<Source>& c) { return std::string(c.param.name); });

TEST(LineReaderTest, AHugeLineIsReadInBoundedMemory) {
  // 64 MiB in one line, through a pipe: the reader keeps at most its limit.
  const std::string huge = "before\n" + std::string(64u << 20, 'q') + "\nafter\n";
  // "L:after" shows that the rest of the long line was skipped up to its newline and not handed
  // out as further lines.
  EXPECT_EQ((std::vector<std::string>{"L:before", "T:" + std::string(LineReader::kTooLongPrefix, 'q'), "L:after", "E"}),
            ReadAll(huge, kMiB));
}

TEST(LineReaderTest, InputReaderMarksTooLongLinesAndRefusesBinarySources) {
  orblib_test::TempDir dir("ambrelle-lines");
  ASSERT_TRUE(orblib_test::WriteFile(dir.File("list.txt"), "\xEF\xBB\xBF" "a@b.c\n" + std::string(2000, 'x') + "\nz@y.c\n"));
  ASSERT_TRUE(orblib_test::WriteFile(dir.File("zeros"), std::string(1000, '\0')));
  // With a limit of 1024 the line of 2000 bytes is too long. Open succeeds although the second
  // file is binary; the refusal comes from Next.
  ambrelle::InputReader reader({dir.File("list.txt"), dir.File("zeros")}, 1024);
  std::string error;
  ASSERT_TRUE(reader.Open(&error)) << error;
  ambrelle::InputLine line;
  ASSERT_TRUE(reader.Next(&line, &error));
  EXPECT_EQ("a@b.c", line.text);
  EXPECT_FALSE(line.too_long);
  ASSERT_TRUE(reader.Next(&line, &error));
  EXPECT_TRUE(line.too_long);
  // A too-long line still counts, so the numbers match those of the file.
  EXPECT_EQ(2, line.line_no);
  ASSERT_TRUE(reader.Next(&line, &error));
  EXPECT_EQ("z@y.c", line.text);
  EXPECT_FALSE(line.too_long);
  // list.txt is used up, so this call reaches the second file and fails there, with the reason in
  // error.
  EXPECT_FALSE(reader.Next(&line, &error));
  EXPECT_EQ(dir.File("zeros") + " is not a text file: it holds NUL bytes", error);
}

}  // namespace
