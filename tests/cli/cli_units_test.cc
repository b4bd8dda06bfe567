// The pieces of ambrelle that need no process: CSV quoting, the template
// formatter, line ends, the input reader, and the resume scan of a result
// file that may end in a torn row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/input.h"
#include "cli/output.h"
#include "cli/progress.h"
#include "cli/resume.h"
#include "cli/suggest.h"
#include "cli/texts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace ambrelle {
namespace {

// Calls the helpers behind the command line directly, without starting the program, and compares
// exact strings, counts and byte offsets, largely from small tables of cases. CsvField and
// SplitCsvRecord are tested as a pair, and the columns RowFormatter writes are the ones the
// ResumeScanTest cases feed back to ScanResultFile, so a change of columns must be made on both
// sides. DeclaredTextIds reads the ids out of the header source, and its test compares them with
// the English texts in both directions. Files live in temporary directories owned by the test or
// fixture.
TEST(CsvTest, FieldsRoundTrip) {
  const std::vector<std::string> texts = {
      "", "plain", "a,b", "say \"hi\"", "line1\nline2", "\r\n", " lead", "trail ", "\"", ",,,",
      "127.0.0.2 \"250 2.1.5 Ok\"", "\xff\x80 bytes"};
  std::string record;
  // The comma goes before each field but the first. The first text is empty, so the record begins
  // with a bare comma and an empty leading field has to survive the split.
  for (size_t i = 0; i < texts.size(); ++i) record += (i ? "," : "") + CsvField(texts[i]);
  std::vector<std::string> fields;
  ASSERT_TRUE(SplitCsvRecord(record, &fields));
  // Comparing whole vectors checks the count too: a comma or line feed wrongly taken as a
  // separator would give more than the 12 fields.
  EXPECT_EQ(fields, texts);
  // The round trip would also pass if each field were quoted; these two pin the written form, with
  // quotes only where needed and an inner quote doubled.
  EXPECT_EQ(CsvField("plain"), "plain");
  EXPECT_EQ(CsvField("a\"b"), "\"a\"\"b\"");
  // A quote that is never closed makes the split fail, which is how an incomplete record is told
  // from a whole one.
  EXPECT_FALSE(SplitCsvRecord("1,\"open", &fields));
}

TEST(ProgressTest, LineIsCutToTheTerminalWidthWithoutSplittingACharacter) {
  struct Case {
    std::string line;
    size_t columns;
    std::string fitted;
  };
  // With a known width, at most columns - 1 characters are kept: 10 characters in 10 columns are
  // cut to 9, and 1 column leaves none. Characters are counted, not bytes, so 5 columns keep 4
  // characters of the German text, which take 5 bytes.
  const std::vector<Case> cases = {
      {"12/30 done", 0, "12/30 done"},     // width unknown: whole
      {"12/30 done", 80, "12/30 done"},    // fits
      {"12/30 done", 11, "12/30 done"},    // 10 characters in 11 columns
      {"12/30 done", 10, "12/30 don"},     // the last column stays free
      {"12/30 done", 1, ""},
      {"\u00fcber gepr\u00fcft", 5, "\u00fcber"},          // two-byte characters counted once
      {"\u0433\u043e\u0442\u043e\u0432\u043e", 4, "\u0433\u043e\u0442"},  // Cyrillic
  };
  for (const Case& c : cases) EXPECT_EQ(FitToColumns(c.line, c.columns), c.fitted) << c.line << " / " << c.columns;
}

// List lines and server replies reach the table on a terminal: their control
// characters must not reach the terminal as such.
TEST(TableTest, ControlCharactersAreShownNotSent) {
  // Caret notation adds 0x40 to the control code: 0x1b becomes ^[ and 0x07 becomes ^G. The literal
  // is split before b because b is a hex digit and would be read as part of the \x07 escape.
  EXPECT_EQ(TerminalSafe("a\x1b[2J\x1b]0;x\x07" "b"), "a^[[2J^[]0;x^Gb");
  // DEL lies above the printable range, so its bit 0x40 is flipped instead: 0x7f gives 0x3f, the
  // question mark.
  EXPECT_EQ(TerminalSafe("tab\there\rdel\x7f"), "tab^Ihere^Mdel^?");
  // The bytes C2 9B are U+009B, a one-character form of ESC [, and become a single question mark.
  // C2 A0 starts the same way but is a printable space, so looking at the lead byte alone would
  // not do.
  EXPECT_EQ(TerminalSafe("csi\xc2\x9b" "2J nbsp\xc2\xa0 \xc3\xbc \xd0\x96"), "csi?2J nbsp\xc2\xa0 \xc3\xbc \xd0\x96");
  EXPECT_EQ(TerminalSafe("plain@example.test"), "plain@example.test");

  ResultRow row;
  row.line_no = 3;
  row.address = "x\x1b[31m@evil.test";
  row.result = 4;
  row.result_text = "Unknown";
  row.comment = "mx \"554 \x1b]0;owned\x07\"";
  row.log = "RCPT TO\r\n554 \x1b[2J\r\n";
  std::string table = RowFormatter(OutputFormat::kTable, true).Render(row);
  // The search covers the whole output, so the formatter may not add escape sequences of its own
  // here either.
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_EQ(table.find('\x07'), std::string::npos) << table;
  EXPECT_NE(table.find("x^[[31m@evil.test"), std::string::npos) << table;
  // The CRLF of the log becomes a plain line break behind the table's indent, while the escape
  // inside the line is shown. Escaping the log before splitting it into lines would leave ^M at
  // the end and miss this string.
  EXPECT_NE(table.find("        | 554 ^[[2J\n"), std::string::npos) << table;
  // CSV and JSON Lines keep the bytes: they are data for programs.
  EXPECT_NE(RowFormatter(OutputFormat::kCsv, false).Render(row).find("\x1b[31m"), std::string::npos);
}

TEST(CsvTest, RowsRenderInEachFormat) {
  ResultRow row;
  row.line_no = 12;
  row.address = "john@example.com";
  row.result = 3;
  row.result_text = "Not exist (SMTP)";
  row.comment = "mx \"550 no such user\"";
  row.log = "first\r\nsecond\r\n";
  row.reason = "mailbox_missing";
  // The reply code, enhanced code and exchanger appear in JSON Lines only; the CSV rows below have
  // no columns for them.
  row.reply_code = 550;
  row.enhanced_code = "5.1.1";
  row.exchanger = "mx";
  EXPECT_EQ(RowFormatter(OutputFormat::kCsv, false).Header(),
            "line,address,result,comment,disposable,role,free,suggestion,code,reason,catch_all\n");
  // The code column, not_exist_smtp, is derived from the numeric result 3, not from result_text.
  // The empty suggestion shows as two adjacent commas.
  EXPECT_EQ(RowFormatter(OutputFormat::kCsv, false).Render(row),
            "12,john@example.com,Not exist (SMTP),\"mx \"\"550 no such user\"\"\",false,false,false,,not_exist_smtp,"
            "mailbox_missing,false\n");
  // In CSV the log's CRLFs become line feeds and the last line end is dropped, so the field is
  // first, a line feed, second. JSON Lines below keeps the log exactly.
  EXPECT_EQ(RowFormatter(OutputFormat::kCsv, true).Render(row),
            "12,john@example.com,Not exist (SMTP),\"mx \"\"550 no such user\"\"\",false,false,false,,not_exist_smtp,"
            "mailbox_missing,false,\"first\nsecond\"\n");
  EXPECT_EQ(RowFormatter(OutputFormat::kJsonl, true).Render(row),
            "{\"line\":12,\"address\":\"john@example.com\",\"result\":\"not_exist_smtp\","
            "\"result_text\":\"Not exist (SMTP)\",\"comment\":\"mx \\\"550 no such user\\\"\","
            "\"disposable\":false,\"role\":false,\"free\":false,\"suggestion\":\"\","
            "\"reason\":\"mailbox_missing\",\"catch_all\":false,\"reply_code\":550,"
            "\"enhanced_code\":\"5.1.1\",\"exchanger\":\"mx\","
            "\"log\":\"first\\r\\nsecond\\r\\n\"}\n");
  row.catch_all = true;
  row.result = 0;
  row.reason = "catch_all";
  // The leading comma and the final line feed tie the match to the last three columns.
  EXPECT_NE(RowFormatter(OutputFormat::kCsv, false).Render(row).find(",exist,catch_all,true\n"), std::string::npos);
  std::string table = RowFormatter(OutputFormat::kTable, true).Render(row);
  // The number is padded to 8 characters, the same width as the indent of the log lines below it.
  EXPECT_EQ(table.substr(0, 8), "12      ");
  EXPECT_NE(table.find("        | first\n        | second\n"), std::string::npos);
  // Bytes that are not UTF-8 do not break the JSON line.
  row.address = "j\xf6hn@example.com";
  std::string json = RowFormatter(OutputFormat::kJsonl, false).Render(row);
  EXPECT_EQ(json.back(), '\n');
  // A lone 0xF6 is not valid UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD.
  EXPECT_NE(json.find("j\xef\xbf\xbdhn@"), std::string::npos);
}

TEST(TextsTest, TemplatesTakeOnlyStringAndNumberDirectives) {
  EXPECT_EQ(FormatTemplate("cannot open %s: %s", {"a.txt", "No such file"}), "cannot open a.txt: No such file");
  EXPECT_EQ(FormatTemplate("%i lines, 100%%", {"7"}), "7 lines, 100%");
  EXPECT_EQ(FormatTemplate("%s and %s", {"one"}), "one and ");  // a missing argument is empty
  // Unlike in printf, %n has no effect, a lone percent sign at the end is kept, and the unused
  // argument is ignored.
  EXPECT_EQ(FormatTemplate("%n%x%", {"x"}), "%n%x%");          // anything else stays as it is
  EXPECT_STRNE(EnglishText(kTxtErrCannotOpen), "");
  EXPECT_EQ(Text(kTxtColLine), "line");
}

// The ids declared in cli/text_ids.h, read from the header itself so that an
// id added there without an English text is caught here.
std::map<unsigned, std::string> DeclaredTextIds() {
  // The header is read at run time, so the source tree must still be where it was when the test
  // was built.
  std::string header = orblib_test::ReadFile(std::string(ORBLIB_SOURCE_DIR) + "/cli/text_ids.h");
  std::map<unsigned, std::string> ids;
  // Matches entries with an explicit number followed by a comma; an id written in another way is
  // not seen. Group 1 is the name, group 2 the number.
  const std::regex entry(R"((kTxt\w+) = (\d+),)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), entry); it != std::sregex_iterator(); ++it) {
    unsigned id = static_cast<unsigned>(std::stoul((*it)[2]));
    // Two enumerators with the same value compile without complaint. The map keeps the first name,
    // and the second one is reported here.
    EXPECT_TRUE(ids.emplace(id, (*it)[1]).second) << "id " << id << " declared twice";
  }
  return ids;
}

TEST(TextsTest, EveryDeclaredIdHasAnEnglishText) {
  std::map<unsigned, std::string> ids = DeclaredTextIds();
  // Without this guard an unreadable header would give an empty map, and the loop below would pass
  // without checking a thing.
  ASSERT_GT(ids.size(), 50u);  // the header was found and read
  for (const auto& [id, name] : ids) {
    // The ids run from 2000 to 3099; the search for undeclared ids below covers the same range, so
    // widen both together.
    EXPECT_GE(id, 2000u) << name;
    EXPECT_LT(id, 3100u) << name;
    EXPECT_STRNE(EnglishText(static_cast<TextId>(id)), "") << name << " = " << id << " has no English text";
  }
  // An id nobody declared has none, so the fallback cannot hide a typo.
  for (unsigned id = 2000; id < 3100; ++id) {
    if (ids.count(id) == 0) {
      EXPECT_STREQ(EnglishText(static_cast<TextId>(id)), "") << "id " << id;
    }
  }
}

TEST(InputTest, LineEndsAndNumbers) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {{"a\n", "a"}, {"a\r\n", "a"}, {"a\r\r\n", "a\r"}, {"a", "a"}, {"\n", ""}, {"a\n\n", "a\n"}};
  // One line feed goes, and with it one carriage return directly before it: of a CR CR LF the
  // first CR stays, and of two line feeds the first stays.
  for (auto& c : cases) {
    std::string s = c.in;
    StripLineEnd(&s);
    EXPECT_EQ(s, c.out);
  }

  orblib_test::TempDir dir("ambrelle-input");
  // The temporary stream is closed at the end of the statement, so the bytes are on file before
  // the reader opens it. Binary mode keeps the CRLFs as written.
  std::ofstream(dir.File("one.txt"), std::ios::binary) << "a@b.com\r\n\r\nlast-no-lf";
  // The explicit length 3 carries the NUL into the string; a plain literal would end at x.
  std::ofstream(dir.File("two.txt"), std::ios::binary) << std::string("x\0y", 3) << "\n" << std::string(100000, 'z') << "\n";
  InputReader reader({dir.File("one.txt"), dir.File("two.txt")});
  std::string error;
  ASSERT_TRUE(reader.Open(&error)) << error;
  // Three lines of the first file, blank and unterminated ones included, plus two of the second.
  // Counting must not use up the input, since Next still starts at the first line.
  EXPECT_EQ(reader.CountLines(), 5);
  std::vector<std::pair<int, std::string>> got;
  InputLine line;
  while (reader.Next(&line, &error)) got.emplace_back(line.line_no, line.text);
  // Next returns false at the end and on a failure alike; the empty error tells that this was the
  // end.
  EXPECT_EQ(error, "");
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], std::make_pair(1, std::string("a@b.com")));
  EXPECT_EQ(got[1], std::make_pair(2, std::string("")));
  EXPECT_EQ(got[2], std::make_pair(3, std::string("last-no-lf")));
  // The NUL byte in the file comes out as a space.
  EXPECT_EQ(got[3], std::make_pair(1, std::string("x y")));  // numbers start again per file
  EXPECT_EQ(got[4].second.size(), 100000u);

  // Open fails for a missing later file although the first is readable, so the mistake shows
  // before any line is handed out.
  InputReader missing({dir.File("one.txt"), dir.File("absent.txt")});
  EXPECT_FALSE(missing.Open(&error));
  EXPECT_NE(error.find("absent.txt"), std::string::npos);
  InputReader folder({dir.path().string()});
  EXPECT_FALSE(folder.Open(&error));
}

class ResumeScanTest : public testing::Test {
 protected:
  // Each call overwrites the same file. The check is an EXPECT because a function that returns a
  // value cannot use the fatal ASSERT forms.
  ResumeScan Scan(const std::string& content, bool expect_ok = true) {
    std::string path = dir_.File("out");
    std::ofstream(path, std::ios::binary) << content;
    ResumeScan scan;
    std::string error;
    EXPECT_EQ(ScanResultFile(path, &scan, &error), expect_ok) << error;
    return scan;
  }
  orblib_test::TempDir dir_{"ambrelle-resume"};
};

TEST_F(ResumeScanTest, CompleteRowsAreCountedAndATornRowIsLeftOut) {
  const std::string header = "line,address,result,comment,disposable,role,free,suggestion,code,reason,catch_all\n";
  const std::string row1 = "1,a@b.com,Exist,\"x \"\"250\"\"\",false,false,false,,exist,mailbox_exists,false\n";
  const std::string row2 = "2,c@d.com,Unknown,plain,false,true,false,c@e.com,unknown,greylisted,false\n";
  struct {
    std::string content;
    long rows;
    int last;
    // Bytes from the start of the file to the end of the last whole row, or of the header if there
    // is none.
    size_t keep;
  } cases[] = {
      {header, 0, 0, header.size()},
      {header + row1 + row2, 2, 2, (header + row1 + row2).size()},
      {header + row1 + "2,c@d.com,Unk", 1, 1, (header + row1).size()},
      {header + row1 + "2,c@d.com,Unknown,\"torn \"\"in", 1, 1, (header + row1).size()},
      {header + row1 + "2,c@d.com,Unknown,\"closed\",false,false,false,,unknown,greylisted,false", 1, 1,
       (header + row1).size()},
      {"line,addr", 0, 0, 0},  // a torn header
  };
  // The line feed ends a row, not the number of fields: the case with all 11 fields but no line
  // feed still counts as torn and keeps only the header and row 1.
  for (const auto& c : cases) {
    ResumeScan scan = Scan(c.content);
    EXPECT_EQ(scan.rows, c.rows) << c.content;
    EXPECT_EQ(scan.last_line_no, c.last) << c.content;
    EXPECT_EQ(static_cast<size_t>(scan.keep_bytes), c.keep) << c.content;
    EXPECT_EQ(scan.format, OutputFormat::kCsv);
  }
  // The line feed inside the quoted log does not end row 3, and the torn row 4 adds neither to the
  // count nor to the last address.
  ResumeScan with_log = Scan(
      "line,address,result,comment,disposable,role,free,suggestion,code,reason,catch_all,log\n"
      "3,e@f.com,Exist,ok,false,false,false,,exist,mailbox_exists,false,\"l1\nl2\"\n4,g@h");
  EXPECT_TRUE(with_log.with_log);
  EXPECT_EQ(with_log.rows, 1);
  EXPECT_EQ(with_log.last_line_no, 3);
  EXPECT_EQ(with_log.last_address, "e@f.com");
  // A row short of the flag columns, or a file of the headings before them,
  // is not this run's format.
  Scan(header + row1 + "2,c@d.com,Unknown,short\n", false);
  Scan("line,address,result,comment\n1,a@b.com,Exist,x\n", false);
}

TEST_F(ResumeScanTest, JsonLines) {
  const std::string row = "{\"line\":7,\"address\":\"a@b.com\",\"result\":\"exist\"}\n";
  ResumeScan scan = Scan(row + row + "{\"line\":9,\"addr");
  EXPECT_EQ(scan.format, OutputFormat::kJsonl);
  EXPECT_EQ(scan.rows, 2);
  EXPECT_EQ(scan.last_line_no, 7);
  EXPECT_EQ(static_cast<size_t>(scan.keep_bytes), 2 * row.size());
}

TEST_F(ResumeScanTest, MissingEmptyAndForeignFiles) {
  ResumeScan scan;
  std::string error;
  // A missing file is a success with exists false, not an error; an empty file on disk is reported
  // the same way below.
  EXPECT_TRUE(ScanResultFile(dir_.File("absent"), &scan, &error));
  EXPECT_FALSE(scan.exists);
  EXPECT_FALSE(Scan("").exists);
  Scan("name,phone\nx,y\n", false);
  Scan("line,address,result,comment\nnot a number,a,b,c\n", false);
  Scan("line,address,result,comment\n1,too,few\n", false);
  Scan("{\"no\":1}\n", false);
}

}  // namespace
}  // namespace ambrelle

namespace suggest_test {

TEST(Suggest, EditDistanceCountsSwapsAsOneStep) {
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  };
  // The swap in vreify costs 1, where plain insert, delete and replace steps would need 2. Kitten
  // to sitting takes two replacements and one insertion.
  for (const Case& c : {Case{"verify", "verify", 0}, Case{"verfy", "verify", 1}, Case{"vreify", "verify", 1},
                        Case{"", "lang", 4}, Case{"kitten", "sitting", 3}}) {
    EXPECT_EQ(ambrelle::EditDistance(c.a, c.b), c.distance) << c.a << " " << c.b;
    // The distance must not depend on the order of the arguments.
    EXPECT_EQ(ambrelle::EditDistance(c.b, c.a), c.distance) << c.b << " " << c.a;
  }
  const std::vector<std::string> names = {"verify", "check", "config", "demo"};
  EXPECT_EQ(ambrelle::ClosestName("cehck", names), "check");
  EXPECT_EQ(ambrelle::ClosestName("conf", names), "config");  // a beginning
  EXPECT_EQ(ambrelle::ClosestName("frobnicate", names), "");
  // An empty name is a beginning of every candidate, yet it must give no suggestion.
  EXPECT_EQ(ambrelle::ClosestName("", names), "");
}

}  // namespace suggest_test
