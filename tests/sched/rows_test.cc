// The journal of finished rows and the putting back into input order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "sched/ordered_rows.h"
#include "sched/row_journal.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

struct Record {
  uint64_t ordinal;
  std::string key;
  std::string row;
};

// Everything a journal at `path` holds, read back as the opener sees it.
std::vector<Record> ReadBack(const std::string& path) {
  sched::RowJournal journal;
  std::vector<Record> out;
  std::string error;
  EXPECT_TRUE(journal.Open(path, true,
                           [&](uint64_t ordinal, const std::string& key, uint64_t offset, uint32_t size) {
                             out.push_back({ordinal, key, ""});
                             EXPECT_TRUE(journal.ReadRow(offset, size, &out.back().row));
                           },
                           &error))
      << error;
  return out;
}

TEST(RowJournal, RecordsComeBackAndATornTailIsCutOff) {
  orblib_test::TempDir dir;
  const std::string path = dir.File("r.csv.journal");
  {
    sched::RowJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, false, nullptr, &error)) << error;
    journal.Add(7, "a@x.test", "8,a@x.test,Exist,\n");
    journal.Add(2, "b@x.test", "3,b@x.test,\"multi\r\nline\",\n");  // line ends inside a row
    journal.Add(0, "", "");                                           // empty key and row
    ASSERT_TRUE(journal.Write());
  }
  std::vector<Record> back = ReadBack(path);
  ASSERT_EQ(back.size(), 3u);
  EXPECT_EQ(back[0].ordinal, 7u);
  EXPECT_EQ(back[1].row, "3,b@x.test,\"multi\r\nline\",\n");
  EXPECT_EQ(back[2].key, "");

  // A crash inside a write leaves half a record: it is cut off, and what is
  // appended afterwards follows the last whole one.
  const std::string whole = orblib_test::ReadFile(path);
  for (size_t cut : {size_t{1}, size_t{5}, size_t{20}}) {
    SCOPED_TRACE(cut);
    orblib_test::WriteFile(path, whole + std::string("@9 8 20 12345\nc@x.test,9,c@x").substr(0, cut));
    {
      sched::RowJournal journal;
      std::string error;
      int seen = 0;
      ASSERT_TRUE(journal.Open(path, true, [&](uint64_t, const std::string&, uint64_t, uint32_t) { ++seen; }, &error));
      EXPECT_EQ(seen, 3);
      journal.Add(9, "c@x.test", "10,c@x.test,Exist,\n");
      ASSERT_TRUE(journal.Write());
    }
    back = ReadBack(path);
    ASSERT_EQ(back.size(), 4u);
    EXPECT_EQ(back[3].row, "10,c@x.test,Exist,\n");
  }
  // A changed byte fails the checksum: the journal ends before that record.
  std::string text = orblib_test::ReadFile(path);
  text[text.find("b@x.test") + 2] = 'y';
  orblib_test::WriteFile(path, text);
  EXPECT_EQ(ReadBack(path).size(), 1u);
  // Without keep, the file starts empty.
  sched::RowJournal fresh;
  std::string error;
  ASSERT_TRUE(fresh.Open(path, false, nullptr, &error));
  EXPECT_EQ(orblib_test::ReadFile(path), "");
}

std::string Row(uint64_t i) { return "row " + std::to_string(i) + "\n"; }
std::string Key(uint64_t i) { return "k" + std::to_string(i); }

// Rows put in a scrambled order come out in input order, each once, and
// only as far as no row is missing.
class OrderedRowsTest : public testing::TestWithParam<bool> {};

TEST_P(OrderedRowsTest, AnyOrderInInputOrderOut) {
  orblib_test::TempDir dir;
  sched::RowJournal journal;
  std::string error;
  ASSERT_TRUE(GetParam() ? journal.Open(dir.File("j"), false, nullptr, &error)
                         : journal.OpenAnonymous(dir.path().string(), &error))
      << error;
  sched::OrderedRows rows(&journal, 0, GetParam());
  const std::vector<uint64_t> order = {3, 1, 0, 0, 2, 9, 5, 4, 8, 7, 6};
  const std::vector<size_t> released_after = {0, 0, 2, 2, 4, 4, 4, 6, 6, 6, 10};
  std::string out;
  for (size_t i = 0; i < order.size(); ++i) {
    rows.Put(order[i], Key(order[i]), Row(order[i]));
    ASSERT_TRUE(rows.Release(&out));
    EXPECT_EQ(rows.front(), released_after[i]) << "after putting " << order[i];
  }
  std::string expected;
  for (uint64_t i = 0; i < 10; ++i) expected += Row(i);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(rows.held(), 0u);
  // A row already out is ignored.
  rows.Put(4, Key(4), Row(4));
  out.clear();
  ASSERT_TRUE(rows.Release(&out));
  EXPECT_EQ(out, "");
}

INSTANTIATE_TEST_SUITE_P(Journal, OrderedRowsTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Named" : "Spill"; });

TEST(OrderedRows, RowsOfAnEarlierRunAreRecalledByKey) {
  orblib_test::TempDir dir;
  const std::string path = dir.File("j");
  {
    sched::RowJournal journal;
    std::string error;
    ASSERT_TRUE(journal.Open(path, false, nullptr, &error));
    sched::OrderedRows rows(&journal, 0, true);
    for (uint64_t i : {0, 1, 4, 6}) rows.Put(i, Key(i), Row(i));
    std::string out;
    ASSERT_TRUE(rows.Release(&out));
    EXPECT_EQ(out, Row(0) + Row(1));  // the result file got these two
  }
  // The next run: the result file holds 2 rows; the journal gives 4 and 6.
  sched::RowJournal journal;
  sched::OrderedRows rows(&journal, 2, true);
  std::string error;
  ASSERT_TRUE(journal.Open(path, true,
                           [&](uint64_t ordinal, const std::string& key, uint64_t offset, uint32_t size) {
                             rows.Known(ordinal, sched::Fnv1a(key), offset, size);
                           },
                           &error));
  EXPECT_EQ(rows.held(), 2u);  // 0 and 1 are before the front
  std::string nothing;
  rows.Put(2, Key(2), Row(2) + "new");
  rows.Put(3, Key(3), Row(3) + "new");
  ASSERT_TRUE(rows.Release(&nothing));
  EXPECT_EQ(nothing, Row(2) + "new" + Row(3) + "new");
  nothing.clear();
  ASSERT_TRUE(rows.Release(&nothing));
  EXPECT_EQ(nothing, "");  // row 4 waits until its input line is seen to match
  EXPECT_FALSE(rows.Recall(5, Key(5)));
  EXPECT_TRUE(rows.Recall(4, Key(4)));
  // The input changed under row 6: it is checked again, not taken.
  EXPECT_FALSE(rows.Recall(6, "someone else"));
  EXPECT_EQ(rows.held(), 1u);
  std::string out;
  for (uint64_t i : {5, 6}) rows.Put(i, Key(i), Row(i) + "new");
  ASSERT_TRUE(rows.Release(&out));
  EXPECT_EQ(out, Row(4) + Row(5) + "new" + Row(6) + "new");
}

}  // namespace
