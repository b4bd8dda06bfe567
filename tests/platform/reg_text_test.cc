/*
 * Exercises the text form of the registry store in both directions: a store built in memory is
 * formatted, parsed back and compared field by field, while hand-made, cut and random texts go
 * straight to the parser. Formatting must lose nothing, whatever bytes the values hold, and
 * parsing must drop a line it can't read without harming the lines around it. Key and value names
 * match without regard to case, which the merging and lookup cases rely on.
 */
#include "platform/reg_text.h"

#include <gtest/gtest.h>

#include <ostream>
#include <random>
#include <string>

#include "platform/registry.h"
#include "tests/support/case_name.h"

namespace {

using platform::ParseRegStore;
using platform::RegStoreData;

std::string AllBytes() {
  std::string s;
  for (int c = 1; c < 256; ++c) s.push_back(static_cast<char>(c));
  return s;
}

RegStoreData Sample() {
  RegStoreData store;
  auto& key = store.AddKey("SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB");
  // The bytes are little-endian, so 0a 00 00 00 must print as dword:0000000a. The length is given
  // because the literal holds NULs.
  key.values.push_back({"Threads", platform::kRegDword, std::string("\x0a\x00\x00\x00", 4)});
  key.values.push_back({"PrimaryDNS", platform::kRegSz, std::string("dns.google\0", 11)});
  key.values.push_back({"Socks5Password", platform::kRegBinary, std::string("\x00\xff\x10", 3)});
  key.values.push_back({"", platform::kRegSz, std::string("\0", 1)});
  key.values.push_back({"every byte " + AllBytes(), platform::kRegSz, AllBytes() + std::string(1, '\0')});
  key.values.push_back({"interior NUL", platform::kRegSz, std::string("a\0b\0", 4)});
  key.values.push_back({"no NUL", platform::kRegSz, "abc"});
  // Two bytes can't be written as an eight-digit dword, so this one has to fall back to
  // hex(4):01,02, which keeps both type and length.
  key.values.push_back({"short dword", platform::kRegDword, std::string("\x01\x02", 2)});
  key.values.push_back({"empty binary", platform::kRegBinary, ""});
  key.values.push_back({"multi", platform::kRegMultiSz, std::string("a\0b\0\0", 5)});
  key.values.push_back({"odd type", 0xdeadbeef, "zz"});
  auto& other = store.AddKey("Software\\odd%[name]\x7f\x80\xff\\Language");
  other.values.push_back({"LangName", platform::kRegSz, std::string("German\0", 7)});
  return store;
}

void ExpectSame(const RegStoreData& a, const RegStoreData& b) {
  // A size mismatch leaves this helper at once, which keeps the indexing below within both stores;
  // the calling test itself runs on.
  ASSERT_EQ(a.keys.size(), b.keys.size());
  for (size_t k = 0; k < a.keys.size(); ++k) {
    EXPECT_EQ(a.keys[k].path, b.keys[k].path);
    ASSERT_EQ(a.keys[k].values.size(), b.keys[k].values.size()) << a.keys[k].path;
    for (size_t v = 0; v < a.keys[k].values.size(); ++v) {
      EXPECT_EQ(a.keys[k].values[v].name, b.keys[k].values[v].name);
      EXPECT_EQ(a.keys[k].values[v].type, b.keys[k].values[v].type) << a.keys[k].values[v].name;
      EXPECT_EQ(a.keys[k].values[v].bytes, b.keys[k].values[v].bytes) << a.keys[k].values[v].name;
    }
  }
}

TEST(RegText, EveryTypeNameAndByteRoundTrips) {
  const RegStoreData store = Sample();
  ExpectSame(store, ParseRegStore(platform::FormatRegStore(store)));
}

TEST(RegText, IsReadableText) {
  const std::string text = platform::FormatRegStore(Sample());
  EXPECT_NE(std::string::npos, text.find("[SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB]\n"));
  EXPECT_NE(std::string::npos, text.find("\"Threads\"=dword:0000000a\n"));
  EXPECT_NE(std::string::npos, text.find("\"PrimaryDNS\"=\"dns.google\"\n"));
  EXPECT_NE(std::string::npos, text.find("\"Socks5Password\"=hex:00,ff,10\n"));
  EXPECT_NE(std::string::npos, text.find("\"short dword\"=hex(4):01,02\n"));
  EXPECT_NE(std::string::npos, text.find("[Software\\odd%25%5bname%5d%7f%80%ff\\Language]\n"));
  // Only printable ASCII and line ends: no byte of a value leaks raw.
  for (char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    ASSERT_TRUE(c == '\n' || (u >= 0x20 && u < 0x7f)) << static_cast<int>(u);
  }
}

struct BadLine {
  const char* line;
};

// What a failure shows of the case.
void PrintTo(const BadLine& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.line)); }

class MalformedLines : public testing::TestWithParam<BadLine> {};

TEST_P(MalformedLines, AreSkippedAndTheRestKept) {
  // The bad line sits between two good ones: finding exactly 2 values shows that it was dropped
  // whole and that parsing resumed on the next line.
  const std::string text = std::string("[K]\n\"before\"=dword:00000001\n") + GetParam().line +
                           "\n\"after\"=\"ok\"\n";
  RegStoreData store = ParseRegStore(text);
  ASSERT_EQ(1u, store.keys.size());
  EXPECT_NE(nullptr, platform::FindValue(store.keys[0], "before"));
  EXPECT_NE(nullptr, platform::FindValue(store.keys[0], "after"));
  EXPECT_EQ(2u, store.keys[0].values.size()) << GetParam().line;
}

// Several cases sit just beside a valid form: a dword needs 8 digits, so 7 and 9 both fail, hex
// data needs two digits a byte, and a type of nine hex digits does not fit in 32 bits.
INSTANTIATE_TEST_SUITE_P(Cases, MalformedLines,
                         testing::Values(BadLine{"\"cut\"=\"no closing quote"}, BadLine{"\"cut\"=dword:0000000"},
                                         BadLine{"\"long\"=dword:000000001"}, BadLine{"\"cut\"=hex:01,0"},
                                         BadLine{"\"comma\"=hex:01,"}, BadLine{"\"x\"=hex(zz):01"},
                                         BadLine{"\"x\"=hex(123456789):01"}, BadLine{"\"x\"=hex(1)01"},
                                         BadLine{"\"esc\"=\"bad \\q escape\""}, BadLine{"\"esc\"=\"\\x4\""},
                                         BadLine{"\"nul\"=\"a\\x00b\""}, BadLine{"\"tail\"=\"ok\" junk"},
                                         BadLine{"noquote=\"x\""}, BadLine{"\"name\""}, BadLine{"\"n\"=word:1"},
                                         BadLine{"\"unterminated name=1"}, BadLine{"garbage \x01\xff"}),
                         [](const testing::TestParamInfo<BadLine>& p) {
                           return orblib_test::IndexedCaseName(p.index, p.param.line);
                         });

TEST(RegText, BrokenKeyHeaderDropsItsValuesOnly) {
  // Values belong to the last header, so a broken or empty one must end the previous key.
  // Otherwise b and c would land in A; as it is, orphan, b and c vanish and A and C keep one value
  // each.
  RegStoreData store = ParseRegStore("\"orphan\"=\"x\"\n[A]\n\"a\"=\"1\"\n[B\n\"b\"=\"2\"\n[]\n\"c\"=\"3\"\n[C]\n\"d\"=\"4\"\n");
  ASSERT_EQ(2u, store.keys.size());
  EXPECT_EQ("A", store.keys[0].path);
  EXPECT_EQ(1u, store.keys[0].values.size());
  EXPECT_EQ("C", store.keys[1].path);
  EXPECT_EQ(1u, store.keys[1].values.size());
}

TEST(RegText, RepeatedKeysMergeAndLastValueWins) {
  // The second header names the first key again in other case, so V replaces v and w joins it: one
  // key, two values, v now 2. The last line also shows that a carriage return before the line end
  // is accepted.
  RegStoreData store = ParseRegStore("[a\\b]\n\"v\"=\"1\"\n[A\\B]\n\"V\"=\"2\"\n\"w\"=\"3\"\r\n");
  ASSERT_EQ(1u, store.keys.size());
  ASSERT_EQ(2u, store.keys[0].values.size());
  EXPECT_EQ(std::string("2\0", 2), platform::FindValue(store.keys[0], "v")->bytes);
}

TEST(RegText, EveryCutOfAFileParsesToAPartOfIt) {
  const RegStoreData full = Sample();
  const std::string text = platform::FormatRegStore(full);
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    // A cut can leave a line that looks complete: hex:00,ff,10 cut by three characters reads as
    // hex:00,ff. Only the line end tells the two apart, so a value without it must not count.
    RegStoreData part = ParseRegStore(std::string_view(text).substr(0, cut));
    for (auto& key : part.keys) {
      RegStoreData copy = full;
      auto* whole = copy.FindKey(key.path);
      ASSERT_NE(nullptr, whole) << "cut " << cut;
      for (auto& value : key.values) {
        auto* original = platform::FindValue(*whole, value.name);
        ASSERT_NE(nullptr, original) << "cut " << cut;
        // A value is either all there or not there: never a cut one.
        ASSERT_EQ(original->bytes, value.bytes) << "cut " << cut << " value " << value.name;
        ASSERT_EQ(original->type, value.type);
      }
    }
  }
}

TEST(RegText, RandomGarbageNeverBreaksTheParser) {
  std::mt19937 rng(12345);
  // Drawn from the characters of the format itself, so that rounds can hit half-valid headers and
  // values; the fixed seed makes a failure repeat.
  const std::string alphabet = "[]\"\\=:,x0123456789abcdefhexdword()\n\r%; \x01\xff";
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const size_t n = rng() % 200;
    for (size_t i = 0; i < n; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    RegStoreData store = ParseRegStore(text);
    // Whatever was read writes out and reads back the same.
    ExpectSame(store, ParseRegStore(platform::FormatRegStore(store)));
  }
}

TEST(RegText, KeyPaths) {
  EXPECT_EQ("a\\b\\c", platform::JoinKeyPath("\\a\\\\", "b\\c\\"));
  EXPECT_EQ("", platform::JoinKeyPath("", "\\\\"));
  EXPECT_TRUE(platform::SameName("LangName", "LANGNAME"));
  EXPECT_FALSE(platform::SameName("LangName", "LangNam"));
  RegStoreData store;
  store.AddKey("SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB");
  // A parent exists as soon as a key below it does, and the empty path is the root. Matching goes
  // by whole path parts: Quill is only the start of Quillfen and does not count.
  EXPECT_TRUE(store.KeyExists("Software\\Velmora Ltd\\Quillfen"));
  EXPECT_TRUE(store.KeyExists(""));
  EXPECT_FALSE(store.KeyExists("Software\\Velmora Ltd\\Quill"));
  EXPECT_FALSE(store.KeyExists("Software\\Velmora Ltd\\Quillfen\\Language"));
}

}  // namespace
