/*
 * Checks CStrTable, which loads a binary image from memory or from a named resource and finds
 * texts by id. A load checks the whole image before the table answers from it, and a failed load
 * leaves the table empty. A table built with a pointer to another one asks that one for ids it
 * lacks. The tests damage images in chosen and random places, swap the resource list through a
 * scoped hook, and run lookups from several threads over a chosen and a default table.
 */
#include "lang/str_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "lang/lng_image.h"
#include "lang/strtable_resources.h"
#include "platform/module.h"
#include "tests/lang/lang_test_util.h"

namespace {

using lang_test::Image;
using lang_test::PutU32;
using lang_test::Text;

// The ids rise, and MalformedImages relies on the order and sizes. With NULs the texts take 6, 1,
// 18, 17 and 5 bytes, so their offsets are 0, 6, 7, 25 and 42 and the text area has 47 bytes.
const std::vector<LngEntry> kSample = {
    {1, "first"}, {7, ""}, {96, "Try DNS-server %s"}, {423, "------\r\nResult: "}, {4902, "last"}};

TEST(StrTable, BuiltEmptyWithDefaultHeader) {
  CStrTable table;
  EXPECT_EQ(table.count, 0u);
  EXPECT_EQ(table.charset, 1u);
  EXPECT_EQ(table.extra, 3u);
  EXPECT_EQ(table.index, nullptr);
  EXPECT_EQ(table.text, nullptr);
  // Starts at a value other than 0 to show that a miss writes the length too.
  int length = 99;
  EXPECT_EQ(table.Find(1, &length), nullptr);
  EXPECT_EQ(length, 0);
}

TEST(StrTable, LoadsImageAndFindsEveryIdWithItsLength) {
  CStrTable table;
  const std::string image = Image(kSample, 204, 5);
  ASSERT_EQ(table.LoadFromMemory(image.data(), image.size()), 1);
  EXPECT_EQ(table.magic, kLngMagic);
  EXPECT_EQ(table.charset, 204u);
  EXPECT_EQ(table.extra, 5u);
  EXPECT_EQ(table.count, kSample.size());
  for (const LngEntry& e : kSample) {
    int length = -1;
    const char* text = table.Find(e.id, &length);
    // Stops the test here, because building a std::string from a null pointer is undefined.
    ASSERT_NE(text, nullptr) << e.id;
    EXPECT_EQ(std::string(text), e.text);
    EXPECT_EQ(length, static_cast<int>(e.text.size()));
  }
  // Ids between, below and above the stored ones, and the end pair's id.
  for (uint32_t id : {0u, 2u, 95u, 97u, 4901u, 4903u, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
    // 0xFFFFFFFF does stand in the index, but its pair holds the text size instead of a text's
    // offset, so an answer for it would point just past the text area.
    int length = -1;
    EXPECT_EQ(table.Find(id, &length), nullptr) << id;
    EXPECT_EQ(length, 0);
  }
}

TEST(StrTable, TheTableOwnsACopyOfTheImage) {
  CStrTable table;
  std::string image = Image(kSample);
  ASSERT_EQ(table.LoadFromMemory(image.data(), image.size()), 1);
  // Overwriting shows up a table that still points into the caller's buffer, even if the memory is
  // not given back below.
  std::fill(image.begin(), image.end(), 'x');
  image.clear();
  image.shrink_to_fit();
  EXPECT_EQ(Text(table, 4902), "last");
}

TEST(StrTable, EmptyIndexIsAValidTableWithoutAnswers) {
  CStrTable table;
  const std::string image = Image({});
  ASSERT_EQ(table.LoadFromMemory(image.data(), image.size()), 1);
  EXPECT_EQ(table.count, 0u);
  // Find accepts a null length pointer.
  EXPECT_EQ(table.Find(0, nullptr), nullptr);
}

// One malformed image per case; each load must fail and leave the table
// empty even when it held a table before.
struct Malformed {
  const char* what;
  std::string image;
};

// Each case changes one thing in a good image. The header takes 16 bytes with the count at 12,
// then come pairs of id and offset with 8 bytes each, the end pair with the text size, and the
// texts. For kSample the end pair starts at 16 + 8 * 5 = 56 and the texts at 64, which makes 111
// bytes.
std::vector<Malformed> MalformedImages() {
  const std::string good = Image(kSample);
  const size_t n = kSample.size();
  const size_t end_pair = 16 + 8 * n;
  std::vector<Malformed> cases;
  cases.push_back({"empty", ""});
  cases.push_back({"shorter than the header", good.substr(0, 15)});
  cases.push_back({"header only", good.substr(0, 16)});
  std::string magic = good;
  magic[3] = 0x02;
  cases.push_back({"wrong magic", magic});
  std::string huge = good;
  PutU32(&huge, 12, 0xFFFFFFFF);
  cases.push_back({"count that overflows the image", huge});
  std::string big = good;
  // Times 8 bytes a pair this is exactly 2^32, which becomes 0 in 32-bit arithmetic, so a size
  // check done in 32 bits would let it pass.
  PutU32(&big, 12, 0x20000000);
  cases.push_back({"count beyond the image", big});
  cases.push_back({"index cut", good.substr(0, 16 + 8 * 2 + 3)});
  cases.push_back({"end pair cut", good.substr(0, end_pair + 4)});
  cases.push_back({"text area cut", good.substr(0, good.size() - 1)});
  std::string text_size = good;
  // Added to the text start 64 in 32 bits this wraps to 48, which would look as if it fitted into
  // the 111 bytes.
  PutU32(&text_size, end_pair + 4, 0xFFFFFFF0);
  cases.push_back({"text size beyond the image", text_size});
  std::string outside = good;
  PutU32(&outside, 16 + 8 * 2 + 4, 0x7FFFFFFF);
  cases.push_back({"offset outside the text area", outside});
  std::string backwards = good;
  // Entry 3 now starts at 1 although entry 2 starts at 7.
  PutU32(&backwards, 16 + 8 * 3 + 4, 1);
  cases.push_back({"offsets going backwards", backwards});
  std::string same = good;
  // Entry 1 now starts at 0 like "first", which leaves "first" no bytes at all.
  PutU32(&same, 16 + 8 * 1 + 4, 0);
  cases.push_back({"string without room for its NUL", same});
  std::string no_nul = good;
  no_nul[end_pair + 8 + 5] = 'X';  // the NUL of "first"
  cases.push_back({"string not ended by a NUL", no_nul});
  std::string last_nul = good;
  last_nul.back() = 'X';
  cases.push_back({"last string not ended by a NUL", last_nul});
  std::string short_text = good;
  // The later offsets, up to 42, now lie beyond the stated size.
  PutU32(&short_text, end_pair + 4, 3);
  cases.push_back({"text size smaller than the strings", short_text});
  return cases;
}

TEST(StrTable, MalformedImagesAreRejectedAndLeaveTheTableEmpty) {
  const std::string good = Image(kSample);
  for (const Malformed& m : MalformedImages()) {
    SCOPED_TRACE(m.what);
    CStrTable table;
    // A good table is loaded first, so the checks below prove that the failed load cleared it.
    ASSERT_EQ(table.LoadFromMemory(good.data(), good.size()), 1);
    // An exact-sized heap copy, so that a read past its end is caught by
    // AddressSanitizer.
    std::vector<char> bytes(m.image.begin(), m.image.end());
    EXPECT_EQ(table.LoadFromMemory(bytes.empty() ? nullptr : bytes.data(), bytes.size()), 0);
    EXPECT_EQ(table.count, 0u);
    EXPECT_EQ(table.index, nullptr);
    EXPECT_EQ(table.text, nullptr);
    EXPECT_EQ(table.Find(1, nullptr), nullptr);
  }
}

TEST(StrTable, AFailedLoadKeepsTheHeaderNumbersItRead) {
  CStrTable table;
  std::string image = Image(kSample, 238, 9);
  // Without its last byte the text area is shorter than the size in the end pair. The header has
  // been taken over by then, so charset and extra say nothing about whether a table is loaded;
  // count does.
  image.resize(image.size() - 1);
  EXPECT_EQ(table.LoadFromMemory(image.data(), image.size()), 0);
  EXPECT_EQ(table.magic, kLngMagic);
  EXPECT_EQ(table.charset, 238u);
  EXPECT_EQ(table.extra, 9u);
  EXPECT_EQ(table.count, 0u);
}

TEST(StrTable, EveryTruncationOfAnImageFails) {
  const std::string good = Image(kSample);
  CStrTable table;
  // Runs from 0 to 110 bytes; the same table takes each failed load in turn.
  for (size_t size = 0; size < good.size(); ++size) {
    std::vector<char> bytes(good.begin(), good.begin() + static_cast<long>(size));
    EXPECT_EQ(table.LoadFromMemory(bytes.data(), bytes.size()), 0) << size;
  }
}

// Random corruption of a valid image: a load may succeed or fail, but every
// answer of a table that loaded lies inside its text and ends there.
TEST(StrTable, CorruptedImagesNeverLeadOutsideTheText) {
  const std::string good = Image(kSample);
  std::mt19937 random(20261222);
  for (int round = 0; round < 3000; ++round) {
    std::vector<char> bytes(good.begin(), good.end());
    const int flips = 1 + static_cast<int>(random() % 4);
    // Flips may hit the same byte twice or write the value already there, so some images stay
    // valid.
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<char>(random());
    CStrTable table;
    if (!table.LoadFromMemory(bytes.data(), bytes.size())) continue;
    // The end pair follows the last entry, so index[count] is readable in a loaded table and its
    // offset is the text size.
    const uint32_t text_size = table.index[table.count].offset;
    for (uint32_t i = 0; i < table.count; ++i) {
      int length = -1;
      const char* text = table.Find(table.index[i].id, &length);
      if (text == nullptr) continue;  // ids out of order are not found
      ASSERT_GE(text, table.text);
      // text + length is the place of the NUL, and the last place for one is text_size - 1.
      ASSERT_LE(text + length, table.text + text_size - 1);
      ASSERT_EQ(text[length], '\0');
    }
  }
}

TEST(StrTable, FallbackAnswersWhatTheTableLacks) {
  CStrTable def;
  // chosen keeps a pointer to def, so def is declared first and destroyed last.
  CStrTable chosen(&def);
  const std::string english =
      Image({{83, "requested domain not found"}, {404, "DNS not answer"}, {900, "only default"}});
  const std::string german = Image({{404, "DNS antwortet nicht"}, {950, "only chosen"}});
  ASSERT_EQ(def.LoadFromMemory(english.data(), english.size()), 1);
  ASSERT_EQ(chosen.LoadFromMemory(german.data(), german.size()), 1);
  EXPECT_EQ(Text(chosen, 404), "DNS antwortet nicht");
  EXPECT_EQ(Text(chosen, 950), "only chosen");
  int length = 0;
  ASSERT_NE(chosen.Find(900, &length), nullptr);
  // The length comes from the default table's text: "only default" has 12 characters.
  EXPECT_EQ(length, 12);
  EXPECT_EQ(Text(chosen, 900), "only default");
  // The default table does not ask the chosen one.
  EXPECT_EQ(Text(def, 950), "<none>");
  length = 5;
  EXPECT_EQ(chosen.Find(1234, &length), nullptr);
  EXPECT_EQ(length, 0);
  // An empty chosen table answers everything from the default.
  chosen.LoadFromMemory(nullptr, 0);
  EXPECT_EQ(Text(chosen, 404), "DNS not answer");
}

TEST(StrTable, ResourcesAreFoundWithoutRegardToCaseInOurModuleOnly) {
  CStrTable table;
  void* own = platform::OwnModuleHandle();
  EXPECT_EQ(table.LoadFromResource("German", own), 1);
  EXPECT_EQ(table.charset, 238u);
  EXPECT_EQ(table.LoadFromResource("rUsSiAn", own), 1);
  EXPECT_EQ(table.charset, 204u);
  // The table still held the Russian texts, so a name that is not found also empties it.
  EXPECT_EQ(table.LoadFromResource("French", own), 0);
  EXPECT_EQ(table.count, 0u);
  // Any other module has no STRTABLE resources.
  static const char other_module = 0;
  // The address of a static variable serves as a handle that differs from our own.
  EXPECT_EQ(table.LoadFromResource("ENGLISH", const_cast<char*>(&other_module)), 0);
  EXPECT_EQ(table.LoadFromResource(nullptr, own), 0);
}

TEST(StrTable, ResourceHookReplacesTheModulesResources) {
  const std::string image = Image({{1, "Klingon"}});
  // The row points into image instead of holding its bytes, so image has to live as long as the
  // hook is used.
  const StrTableResource fake[] = {
      {"KLINGON", reinterpret_cast<const uint8_t*>(image.data()), image.size()}};
  CStrTable table;
  {
    ScopedStrTableResources hook(fake, 1);
    EXPECT_EQ(table.LoadFromResource("ENGLISH", nullptr), 0);
    EXPECT_EQ(table.LoadFromResource("klingon", nullptr), 1);
    EXPECT_EQ(Text(table, 1), "Klingon");
  }
  // The end of the scope has put the built-in resources back. A null module is accepted for them
  // as well.
  EXPECT_EQ(table.LoadFromResource("ENGLISH", nullptr), 1);
}

// Many threads look texts up through the chosen table, which asks the
// default one under its own lock; ThreadSanitizer watches the lock order.
TEST(StrTable, ConcurrentLookupsThroughTheFallback) {
  CStrTable def;
  CStrTable chosen(&def);
  const std::string english = Image({{1, "one"}, {2, "two"}, {3, "three"}});
  const std::string german = Image({{2, "zwei"}});
  ASSERT_EQ(def.LoadFromMemory(english.data(), english.size()), 1);
  ASSERT_EQ(chosen.LoadFromMemory(german.data(), german.size()), 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // The three ids take different paths: 2 is answered by the chosen table, 3 by the default
        // one, and 4 is missing from both.
        if (Text(chosen, 2) != "zwei" || Text(chosen, 3) != "three" ||
            chosen.Find(4, nullptr) != nullptr)
          ++wrong;
      }
    });
  }
  // The threads use the tables and the counter by reference, so they have to be joined before
  // these go out of scope.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
