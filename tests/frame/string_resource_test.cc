#include "frame/string_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// The catalogue's ids, group by group.
std::set<uint32_t> CatalogueIds() {
  const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
      {40, 47},   {50, 55},   {60, 62},   {70, 75},   {80, 86},   {89, 99},   {400, 409},
      {423, 424}, {430, 439}, {460, 466}, {475, 477}, {480, 486}, {501, 501}, {504, 504},
      {510, 525}, {530, 530}, {535, 536}};
  std::set<uint32_t> ids;
  for (auto [first, last] : ranges) {
    for (uint32_t id = first; id <= last; ++id) ids.insert(id);
  }
  return ids;
}

TEST(StringResource, HoldsExactlyTheCatalogueMarkerAndRussianCopy) {
  const std::set<uint32_t> english = CatalogueIds();
  // 75 is the SMTP client's refusal of a command text holding a line break.
  ASSERT_EQ(101u, english.size());
  std::set<uint32_t> expected = english;
  expected.insert(1000);
  for (uint32_t id : english) expected.insert(id < 100 ? id + 1000 : id + 700);
  for (uint32_t id = 0; id < 2000; ++id) {
    EXPECT_EQ(expected.count(id) == 1, FindResourceString(id) != nullptr) << "id " << id;
  }
  EXPECT_EQ(nullptr, FindResourceString(0xFFFFFFFFu));
}

struct TextCase {
  uint32_t id;
  const char* text;
};

class CatalogueTexts : public testing::TestWithParam<TextCase> {};

TEST_P(CatalogueTexts, AreByteExact) {
  char buffer[300];
  const int n = LoadResourceString(nullptr, GetParam().id, buffer, sizeof buffer);
  EXPECT_STREQ(GetParam().text, buffer);
  EXPECT_EQ(static_cast<int>(strlen(GetParam().text)), n);
}

INSTANTIATE_TEST_SUITE_P(
    EdgeTexts, CatalogueTexts,
    testing::Values(TextCase{40, "<!> TCPSock messages.........."}, TextCase{72, "Connection losed (SMTP)"},
                    TextCase{83, "DNS REPLY: requested domain not found (3)"},
                    TextCase{86, "DNS REPLY: unknown error (%i)"}, TextCase{99, " Secondary DNS result"},
                    TextCase{408, "DNS not specifed"},
                    TextCase{409, "Host not found in DNS, try direct delivering to %s"},
                    TextCase{423, "------\r\nResult: "}, TextCase{424, "------\r\nStoped by user."},
                    TextCase{431, "Line %i. "},
                    TextCase{433, "Parse error. Unbalanced angles '<' and  '>' found."},
                    TextCase{436, "Parse eror. Void line found."}, TextCase{477, "------\r\nTimeout."},
                    TextCase{481, "Exist"}, TextCase{486, "Filtered"},
                    TextCase{504, "Addresses of SMTP servers for this email was retrived from internal cache."},
                    TextCase{517, "Uncompatible with RFC 1928 proxy server (Socks5)"},
                    TextCase{523, "Socks5 server requed authorization."},
                    TextCase{530, "Specified UDP port in use (Socks5)"}, TextCase{535, "Check"},
                    TextCase{536, "Stop"}, TextCase{1000, "### RUSSIAN RESOURCES ###"}));

TEST(StringResource, RussianCopiesMirrorTheirEnglishIds) {
  // Until translated the copies carry the English texts; either way the
  // format directives must survive, or a caller would read a missing
  // argument.
  for (uint32_t id : CatalogueIds()) {
    const char* en = FindResourceString(id);
    const char* ru = FindResourceString(id < 100 ? id + 1000 : id + 700);
    ASSERT_NE(nullptr, ru) << id;
    auto directives = [](const char* s) {
      std::string d;
      for (const char* p = s; *p; ++p) {
        if (p[0] == '%' && p[1] != '\0') d += p[1];
      }
      return d;
    };
    EXPECT_EQ(directives(en), directives(ru)) << "id " << id;
  }
}

struct CutCase {
  int size;
  const char* text;
  int result;
};

class CutToBuffer : public testing::TestWithParam<CutCase> {};

TEST_P(CutToBuffer, KeepsRoomForTheNul) {
  char buffer[16];
  memset(buffer, 'X', sizeof buffer);
  EXPECT_EQ(GetParam().result, LoadResourceString(nullptr, 481, buffer, GetParam().size));
  EXPECT_STREQ(GetParam().text, buffer);
  for (int i = GetParam().size; i < static_cast<int>(sizeof buffer); ++i) EXPECT_EQ('X', buffer[i]);
}

INSTANTIATE_TEST_SUITE_P(Sizes, CutToBuffer,
                         testing::Values(CutCase{1, "", 0}, CutCase{2, "E", 1}, CutCase{4, "Exi", 3},
                                         CutCase{5, "Exis", 4}, CutCase{6, "Exist", 5}, CutCase{16, "Exist", 5}));

TEST(StringResource, NoRoomWritesNothing) {
  char buffer[4] = {'X', 'X', 'X', 'X'};
  EXPECT_EQ(0, LoadResourceString(nullptr, 481, buffer, 0));
  EXPECT_EQ(0, LoadResourceString(nullptr, 481, buffer, -1));
  EXPECT_EQ('X', buffer[0]);
  EXPECT_EQ(0, LoadResourceString(nullptr, 481, nullptr, 10));
}

TEST(StringResource, MissingIdGivesEmptyText) {
  for (uint32_t id : {0u, 39u, 100u, 420u, 537u, 999u, 1237u, 4902u}) {
    char buffer[8] = "stale";
    EXPECT_EQ(0, LoadResourceString(nullptr, id, buffer, sizeof buffer)) << id;
    EXPECT_STREQ("", buffer);
  }
}

TEST(StringResource, OnlyOurOwnModuleHasOne) {
  char buffer[16] = "stale";
  int not_our_module = 0;
  EXPECT_EQ(0, LoadResourceString(&not_our_module, 481, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
}

}  // namespace
