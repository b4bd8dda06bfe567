// The three tables the library carries: every catalogue id in each, the
// English texts as the string resource has them, translations that keep
// their placeholders and line breaks, and the Russian copy of the catalogue
// in the string resource taken from the RUSSIAN table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "frame/string_resource.h"
#include "lang/code_page.h"
#include "lang/lng_image.h"
#include "lang/str_table.h"
#include "lang/strtable_resources.h"
#include "platform/module.h"
#include "tests/lang/lang_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using lang_test::CatalogueIds;
using lang_test::Text;

// Ties a loaded table to what it must say about itself. The name is both the resource to load and
// the label in failure messages; charset is compared with the header and code_page with the text
// of id 2.
struct Loaded {
  const char* name;
  uint32_t charset;
  int code_page;
  CStrTable table;
};

// gtest builds a new fixture for each test, so the tables are loaded afresh every time. The ASSERT
// in SetUp keeps a test body from running on a table that did not load.
class TablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (Loaded* t : {&english_, &german_, &russian_}) {
      ASSERT_EQ(t->table.LoadFromResource(t->name, platform::OwnModuleHandle()), 1) << t->name;
    }
  }
  Loaded english_{"ENGLISH", 0, 1252, {}};
  // Charset and code page are separate facts: German pairs 238 with 1252, so neither can be
  // computed from the other.
  Loaded german_{"GERMAN", 238, 1252, {}};
  Loaded russian_{"RUSSIAN", 204, 1251, {}};
};

// The %s / %i directives of a text, in order.
std::string Placeholders(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    // Takes the sign with the character after it and steps past both, so the second sign of "%%"
    // cannot open another directive: "100%% of %i" gives "%%%i". A lone % at the very end is left
    // out, because the loop needs a following character.
    if (text[i] == '%') {
      out += text.substr(i, 2);
      ++i;
    }
  }
  return out;
}

// Counts matches that do not overlap, going on behind each one found. The searched text must not
// be empty: find would then report the same position for ever.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++n;
  return n;
}

TEST_F(TablesTest, TheCatalogueHoldsAllItsIds) {
  // The hundred ids of the catalogue; the resource may carry newer ones.
  std::vector<uint32_t> expected;
  // Both ends of a range belong to it, so {40, 47} gives eight ids and {501, 501} one. Only the
  // first entry spells out std::pair; the others take their type from it.
  for (const auto& range : {std::pair{40, 47},
                            {50, 55},
                            {60, 62},
                            {70, 74},
                            {80, 86},
                            {89, 99},
                            {400, 409},
                            {423, 424},
                            {430, 439},
                            {460, 466},
                            {475, 477},
                            {480, 486},
                            {501, 501},
                            {504, 504},
                            {510, 525},
                            {530, 530},
                            {535, 536}}) {
    for (int id = range.first; id <= range.second; ++id)
      expected.push_back(static_cast<uint32_t>(id));
  }
  // Guards the list itself: the six ranges below 100 give 40 ids and the eleven from 400 up give
  // 60. Changing a range without this total fails here, before any lookup.
  ASSERT_EQ(expected.size(), 100u);
  const std::vector<uint32_t> ids = CatalogueIds();
  for (uint32_t id : expected) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
}

TEST_F(TablesTest, HeadersNameTheirCharacterSets) {
  for (Loaded* t : {&english_, &german_, &russian_}) {
    EXPECT_EQ(t->table.magic, kLngMagic) << t->name;
    EXPECT_EQ(t->table.charset, t->charset) << t->name;
    EXPECT_EQ(t->table.extra, 3u) << t->name;
    // Id 2 tells a host which code page to convert from.
    EXPECT_EQ(Text(t->table, 2), std::to_string(t->code_page)) << t->name;
  }
}

TEST_F(TablesTest, EveryCatalogueIdIsInEveryTable) {
  for (Loaded* t : {&english_, &german_, &russian_}) {
    for (uint32_t id : CatalogueIds()) {
      const char* text = t->table.Find(id, nullptr);
      // Has to be an ASSERT, since the next line reads through the pointer.
      ASSERT_NE(text, nullptr) << t->name << " lacks " << id;
      EXPECT_NE(text[0], '\0') << t->name << " " << id;
    }
  }
}

TEST_F(TablesTest, EnglishIsTheStringResourceExceptFor436) {
  for (uint32_t id : CatalogueIds()) {
    // The table and the resource spell this one text differently. Both spellings are pinned after
    // the loop, so correcting either side alone fails the test.
    if (id == 436) continue;
    EXPECT_EQ(Text(english_.table, id), FindResourceString(id)) << id;
  }
  EXPECT_EQ(Text(english_.table, 436), "Parse error. Void line found.");
  EXPECT_STREQ(FindResourceString(436), "Parse eror. Void line found.");
}

TEST_F(TablesTest, FirstAndLastIdsAreFound) {
  for (Loaded* t : {&english_, &german_, &russian_}) {
    CStrTable& table = t->table;
    ASSERT_GT(table.count, 100u);
    EXPECT_EQ(table.index[0].id, 1u);
    // Starts at a value no text length can have, so a Find that leaves it unset is noticed.
    int length = -1;
    const char* last = table.Find(table.index[table.count - 1].id, &length);
    ASSERT_NE(last, nullptr) << t->name;
    EXPECT_EQ(length, static_cast<int>(strlen(last)));
    // The index has one more entry behind the last id, and its offset is the end of all texts. The
    // last text with its NUL must reach exactly to that point, with no gap and no overlap.
    EXPECT_EQ(last + length + 1, table.text + table.index[table.count].offset);
    EXPECT_EQ(table.Find(kLngEndId, nullptr), nullptr);
  }
}

TEST_F(TablesTest, TranslationsKeepPlaceholdersLineBreaksAndBlanks) {
  for (Loaded* t : {&german_, &russian_}) {
    for (uint32_t i = 0; i < english_.table.count; ++i) {
      const uint32_t id = english_.table.index[i].id;
      if (id <= 2) continue;  // the tables' own name and code page
      const std::string en = Text(english_.table, id);
      const std::string tr = Text(t->table, id);
      SCOPED_TRACE(std::string(t->name) + " " + std::to_string(id) + ": " + en);
      ASSERT_NE(tr, "<none>");
      EXPECT_EQ(Placeholders(tr), Placeholders(en));
      // The pair is counted as well as each character alone, because the single counts miss a
      // swap: "\n\r" has one of each, like "\r\n", but no pair.
      EXPECT_EQ(Count(tr, "\r\n"), Count(en, "\r\n"));
      EXPECT_EQ(Count(tr, "\r"), Count(en, "\r"));
      EXPECT_EQ(Count(tr, "\n"), Count(en, "\n"));
      // Compares two yes-or-no answers, so a blank added by the translation fails just as a lost
      // one does.
      EXPECT_EQ(tr.front() == ' ', en.front() == ' ');
      EXPECT_EQ(tr.back() == ' ', en.back() == ' ');
      // rfind with position 0 can match only at the start, so a "<!> " further inside a text does
      // not count as the prefix.
      EXPECT_EQ(tr.rfind("<!> ", 0) == 0, en.rfind("<!> ", 0) == 0);
    }
  }
}

TEST_F(TablesTest, AllTablesHoldTheSameIds) {
  for (Loaded* t : {&german_, &russian_}) {
    // Equal counts come first, because the loop uses the English count to index the other table.
    // The ids are then compared place by place, so their order must agree too.
    ASSERT_EQ(t->table.count, english_.table.count) << t->name;
    for (uint32_t i = 0; i < english_.table.count; ++i) {
      EXPECT_EQ(t->table.index[i].id, english_.table.index[i].id) << t->name;
    }
  }
}

TEST_F(TablesTest, TextsAreInTheirCodePage) {
  for (Loaded* t : {&english_, &german_, &russian_}) {
    // The offset behind the last id is the size of the whole text block, so the loop sees each
    // byte of it, including the NULs between texts that the check lets through.
    const uint32_t size = t->table.index[t->table.count].offset;
    for (uint32_t i = 0; i < size; ++i) {
      // Where char is signed, a byte above 0x7F would turn negative without this cast.
      const auto b = static_cast<unsigned char>(t->table.text[i]);
      EXPECT_TRUE(b == 0 || IsDefinedInCodePage(t->code_page, b)) << t->name << " byte " << i;
    }
  }
  // The Russian texts are Cyrillic in Windows-1251.
  EXPECT_EQ(CodePageToUtf8(1251, Text(russian_.table, 481)), "Существует");
  // The byte check alone would not notice a table stored as UTF-8: "ü" would be C3 BC, and 1252
  // defines both bytes. Only the decoded word shows the difference.
  EXPECT_EQ(CodePageToUtf8(1252, Text(german_.table, 535)), "Prüfen");
}

// Hosts convert texts that may quote a server's UTF-8 with MixedTextToUtf8;
// no text of a table may look like UTF-8 to it.
TEST_F(TablesTest, EveryTextConvertsAsItsCodePageAlsoWhenMixedWithUtf8) {
  for (Loaded* t : {&english_, &german_, &russian_}) {
    for (uint32_t i = 0; i < t->table.count; ++i) {
      const std::string text = Text(t->table, t->table.index[i].id);
      // A byte of these code pages becomes at most three bytes of UTF-8, as the euro sign does
      // from 1252, and one more is kept for the NUL. "Prüfen" has 6 bytes, gets a buffer of 19 and
      // is cut to the 7 it needs.
      std::string mixed(text.size() * 3 + 1, '\0');
      mixed.resize(static_cast<size_t>(MixedTextToUtf8(t->code_page, text.c_str(), mixed.data(),
                                                       static_cast<int>(mixed.size()))));
      EXPECT_EQ(CodePageToUtf8(t->code_page, text), mixed) << t->name << " id " << t->table.index[i].id;
    }
  }
}

TEST_F(TablesTest, RussianCopyOfTheStringResourceIsTheRussianTable) {
  for (uint32_t id : CatalogueIds()) {
    // The two offsets close the gap between the id groups: 99 becomes 1099 and 400 becomes 1100. A
    // new id has to keep to the same rule to be found in the copy.
    const uint32_t copy = id < 400 ? id + 1000 : id + 700;
    const char* text = FindResourceString(copy);
    // Stops before a std::string is built from a null pointer, which is undefined.
    ASSERT_NE(text, nullptr) << copy;
    EXPECT_EQ(std::string(text), Text(russian_.table, id)) << copy;
  }
}

// frame/string_resource_ru.inc is generated from lang/data/russian.txt; the
// committed copy must be what the generator writes now.
TEST_F(TablesTest, CommittedResourceCopyIsCurrent) {
  orblib_test::TempDir dir("orblib-rucopy");
  // The generator writes into the temporary directory, so a failing run leaves the committed file
  // as it was.
  const std::string out = dir.File("ru.inc");
  const std::string command = std::string(LNGTOOL_PATH) + " resource-copy " + ORBLIB_SOURCE_DIR +
                              "/lang/data/russian.txt " + out;
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(lang_test::ReadFile(out),
            lang_test::ReadFile(std::string(ORBLIB_SOURCE_DIR) + "/frame/string_resource_ru.inc"))
      << "run: ninja lang_update_string_resource_copy";
}

// The compiled tables are also language files; the tool reads them back
// into the text they were made from.
TEST_F(TablesTest, ToolDumpsAndRecompilesATable) {
  orblib_test::TempDir dir("orblib-lngtool");
  const std::string table = std::string(LANG_TABLES_DIR) + "/Russian";
  const std::string text = dir.File("russian.txt");
  const std::string again = dir.File("Russian");
  ASSERT_EQ(std::system((std::string(LNGTOOL_PATH) + " dump " + table + " > " + text).c_str()), 0);
  ASSERT_EQ(std::system((std::string(LNGTOOL_PATH) + " compile " + text + " " + again).c_str()), 0);
  // Dumping and compiling must give back the same bytes, so the text form has to carry all that
  // the compiled table holds, not just the texts.
  EXPECT_EQ(lang_test::ReadFile(again), lang_test::ReadFile(table));
  const std::string dump = lang_test::ReadFile(text);
  // The dump is UTF-8 although the table is in 1251: the word is searched for as this source file
  // spells it, behind its id and a tab.
  EXPECT_NE(dump.find("481\t\"Существует\""), std::string::npos);
  // A table the tool cannot parse is refused with a failing status.
  lang_test::WriteFile(dir.File("bad.txt"), "1 \"unterminated\n");
  EXPECT_NE(std::system((std::string(LNGTOOL_PATH) + " compile " + dir.File("bad.txt") + " " +
                         dir.File("bad") + " 2>/dev/null")
                            .c_str()),
            0);
}

}  // namespace
