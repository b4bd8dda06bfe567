// Reading list texts and files, the edit-distance index, punycode, the
// built-in lists, replacing lists at run time, and the extension API.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "orblib/email.h"
#include "orblib/extensions.h"
#include "quality/address_quality.h"
#include "quality/domain_text.h"
#include "quality/name_list.h"
#include "quality/quality_lists.h"
#include "quality/typo_index.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

using quality::ListError;
using quality::NameKind;
using quality::NameList;

// ---- the text form ----

struct ParseCase {
  const char* name;
  NameKind kind;
  // Held as std::string so that a case can build its text, such as std::string(64, 'b'). A literal
  // passed here ends at its first NUL, which is why the NUL case has a test of its own.
  std::string text;
  ListError::Code code;  // kNone: accepted
  // Counted from 1 over all lines of the text, comments and blanks included; 0 where no single
  // line is to blame, as for kEmpty.
  int line;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name on a
// failure instead of the raw bytes of the struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }


class ListText : public testing::TestWithParam<ParseCase> {};
// Parse must give a list exactly when the code is kNone, so a list returned beside an error, or a
// null without one, fails too. The line is compared for refused texts only.
TEST_P(ListText, AcceptsOrNamesTheLine) {
  const ParseCase& c = GetParam();
  ListError error;
  std::unique_ptr<NameList> list = NameList::Parse(c.kind, c.text, &error);
  EXPECT_EQ(c.code, error.code);
  EXPECT_EQ(c.code == ListError::kNone, list != nullptr);
  if (c.code != ListError::kNone) {
    EXPECT_EQ(c.line, error.line);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Table, ListText,
    testing::Values(
        ParseCase{"Domains", NameKind::kDomain, "a.com\nb.co.uk\n", ListError::kNone, 0},
        ParseCase{"CommentsBlanksCrLf", NameKind::kDomain, "# x\r\n\r\n  a.com  \r\n\t\n", ListError::kNone, 0},
        ParseCase{"NoFinalNewline", NameKind::kDomain, "a.com", ListError::kNone, 0},
        ParseCase{"Punycode", NameKind::kDomain, "xn--mnchen-3ya.de\n", ListError::kNone, 0},
        ParseCase{"Underscore", NameKind::kDomain, "a.com\nbad_name.com\n", ListError::kBadEntry, 2},
        ParseCase{"LeadingHyphen", NameKind::kDomain, "-a.com\n", ListError::kBadEntry, 1},
        ParseCase{"TrailingHyphen", NameKind::kDomain, "a-.com\n", ListError::kBadEntry, 1},
        ParseCase{"OneLabel", NameKind::kDomain, "# c\nlocalhost\n", ListError::kBadEntry, 2},
        ParseCase{"EmptyLabel", NameKind::kDomain, "a..com\n", ListError::kBadEntry, 1},
        ParseCase{"LongLabel", NameKind::kDomain, "a." + std::string(64, 'b'), ListError::kBadEntry, 1},
        ParseCase{"Spaces", NameKind::kDomain, "a com.org\n", ListError::kBadEntry, 1},
        ParseCase{"Unicode", NameKind::kDomain, "ok.de\nm\xC3\xBCnchen.de\n", ListError::kNotAscii, 2},
        ParseCase{"BadDate", NameKind::kDomain, "# date: 2026-13-01\na.com\n", ListError::kBadDate, 1},
        ParseCase{"DateWords", NameKind::kDomain, "# Date: yesterday\na.com\n", ListError::kBadDate, 1},
        ParseCase{"OnlyComments", NameKind::kDomain, "# version: 1\n\n", ListError::kEmpty, 0},
        ParseCase{"Nothing", NameKind::kDomain, "", ListError::kEmpty, 0},
        ParseCase{"LocalParts", NameKind::kLocalPart, "info\nno-reply\nsales.team\nq&a\n", ListError::kNone, 0},
        ParseCase{"LocalPartTag", NameKind::kLocalPart, "info\nin+fo\n", ListError::kBadEntry, 2},
        ParseCase{"LocalPartLeadingDot", NameKind::kLocalPart, ".info\n", ListError::kBadEntry, 1},
        ParseCase{"LocalPartDoubleDot", NameKind::kLocalPart, "a..b\n", ListError::kBadEntry, 1},
        ParseCase{"LocalPartAt", NameKind::kLocalPart, "info@x\n", ListError::kBadEntry, 1},
        ParseCase{"LocalPartTooLong", NameKind::kLocalPart, std::string(65, 'a'), ListError::kBadEntry, 1}),
    [](const testing::TestParamInfo<ParseCase>& p) { return std::string(p.param.name); });

TEST(ListText, NulByteIsRefused) {
  ListError error;
  // The length is given by hand: 5 + 1 + 5 = 11 bytes. Built from the bare literal, the view would
  // stop at the NUL and hold "a.com", which is a valid entry.
  EXPECT_EQ(nullptr, NameList::Parse(NameKind::kDomain, std::string_view("a.com\0b.com", 11), &error));
  EXPECT_EQ(ListError::kNotText, error.code);
}

TEST(ListText, FoldsCaseKeepsOrderCountsDuplicatesOnceReadsVersionAndDate) {
  ListError error;
  // Two header lines and four entries. "b.COM" folds to the "b.com" already read and "c.com."
  // loses its final dot, so three names remain.
  std::unique_ptr<NameList> list = NameList::Parse(
      NameKind::kDomain, "# version: pkg 1.2.3\n# date: 2026-09-21\nB.com\na.com\nb.COM\nc.com.\n", &error);
  ASSERT_NE(nullptr, list);
  ASSERT_EQ(3u, list->size());
  // A duplicate keeps the place of its first appearance: "B.com" came before "a.com", so b.com
  // stays at index 0 and nothing is sorted.
  EXPECT_EQ("b.com", list->entries()[0]);
  EXPECT_EQ("a.com", list->entries()[1]);
  EXPECT_EQ("c.com", list->entries()[2]);
  EXPECT_TRUE(list->Contains("b.com"));
  EXPECT_FALSE(list->Contains("B.com"));  // callers fold first
  // The version is the rest of the header line, inner space included, not just its first word.
  EXPECT_EQ("pkg 1.2.3", list->version());
  EXPECT_EQ("2026-09-21", list->date());
}

// ---- one edit ----

struct EditCase {
  const char* a;
  const char* b;
  // True only for a distance of exactly one; equal strings are not one edit apart.
  bool one;
};
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.a << " / " << c.b; }

class OneEdit : public testing::TestWithParam<EditCase> {};
// Both orders are checked because an insertion seen from one side is a deletion from the other,
// and the result must not depend on which string is longer.
TEST_P(OneEdit, BothWays) {
  EXPECT_EQ(GetParam().one, quality::OneEditApart(GetParam().a, GetParam().b));
  EXPECT_EQ(GetParam().one, quality::OneEditApart(GetParam().b, GetParam().a));
}
// A swap of two neighbours counts as one edit, so gmail/gmial is true. "abc"/"bca" needs a letter
// moved across two places, and "abcd"/"badc" needs two separate swaps, so both are false. The
// pairs with "" cover the length limits: one deletion is accepted, two are not.
INSTANTIATE_TEST_SUITE_P(Table, OneEdit,
                         testing::Values(EditCase{"gmail.com", "gmail.com", false}, EditCase{"gmail.com", "gmial.com", true},
                                         EditCase{"gmail.com", "gmai.com", true}, EditCase{"gmail.com", "xgmail.com", true},
                                         EditCase{"gmail.com", "gmail.comx", true}, EditCase{"gmail.com", "gmajl.com", true},
                                         EditCase{"gmail.com", "mgail.com", true}, EditCase{"gmail.com", "gmail.ocm", true},
                                         EditCase{"abc", "bca", false}, EditCase{"abcd", "badc", false},
                                         EditCase{"gmail.com", "gmali.cmo", false}, EditCase{"a", "", true},
                                         EditCase{"ab", "", false}),
                         [](const testing::TestParamInfo<EditCase>& p) {
                           // Test names must be unique and may hold only letters and digits here,
                           // so the dots of the domains cannot be used; the index makes each name
                           // differ, as in "Case0NotOne".
                           return "Case" + std::to_string(p.index) + (p.param.one ? "One" : "NotOne");
                         });

TEST(TypoIndex, FindsWhatAScanFinds) {
  // Every string one edit from a target, and a sample two edits away: the
  // index finds exactly what comparing with every target would.
  const std::vector<std::string_view> targets = {"gmail.com", "ymail.com", "aol.com", "qq.com"};
  // The targets are views of string literals, so they stay valid for as long as the index may
  // refer to them.
  quality::TypoIndex index(targets);
  std::vector<std::string> probes;
  // Apart from x, these characters occur in the targets. Edits can therefore double a letter or
  // turn one target into another, such as gmail.com into ymail.com.
  const std::string alphabet = "agmloyq.cx";
  for (std::string_view t : targets) {
    std::string s(t);
    // The bound is inclusive, so that a character is also appended after the last one.
    for (size_t i = 0; i <= s.size(); ++i)
      for (char c : alphabet) probes.push_back(s.substr(0, i) + c + s.substr(i));
    // For each position: one deletion, replacements, a swap with the next character where there is
    // one, and a two-edit probe. Replacing a character by itself gives the target again, which the
    // check below expects to find nothing for.
    for (size_t i = 0; i < s.size(); ++i) {
      probes.push_back(s.substr(0, i) + s.substr(i + 1));
      for (char c : alphabet) probes.push_back(s.substr(0, i) + c + s.substr(i + 1));
      if (i + 1 < s.size()) probes.push_back(s.substr(0, i) + s[i + 1] + s[i] + s.substr(i + 2));
      // One character becomes two that no target contains, which takes a replacement and an
      // insertion. These probes catch an index that reaches too far.
      probes.push_back(s.substr(0, i) + "zz" + s.substr(i + 1));
    }
  }
  for (const std::string& p : probes) {
    // Stays empty when no target is one edit away, which is also what Nearest must return then.
    std::string_view expected;
    bool is_target = false;
    // A probe that is itself a target must give no match. gmail.com and ymail.com are one edit
    // apart, so without this rule a correct ymail.com would be taken for a typo of gmail.com.
    for (std::string_view t : targets) is_target |= t == p;
    for (std::string_view t : targets)
      if (!is_target && quality::OneEditApart(p, t)) {
        // The first target in list order wins a tie: "mail.com" is one deletion from both
        // gmail.com and ymail.com, and the expected answer is gmail.com. The index has to keep
        // that order.
        expected = t;
        break;
      }
    // ASSERT stops at the first wrong probe, since one error in the index would otherwise repeat
    // over many of them.
    ASSERT_EQ(expected, index.Nearest(p)) << p;
  }
}

// ---- punycode and the lookup form ----

struct DomainCase {
  const char* name;
  std::string domain;
  const char* lookup;  // "" for none
};
void PrintTo(const DomainCase& c, std::ostream* os) { *os << c.name; }

class LookupForm : public testing::TestWithParam<DomainCase> {};
// The result is read as n bytes of the buffer, so the test does not rely on a terminator. A domain
// without a lookup form must give length 0, which compares equal to "".
TEST_P(LookupForm, OfDomain) {
  char out[quality::kMaxDomainText];
  size_t n = quality::LookupDomain(GetParam().domain, out, sizeof out);
  EXPECT_EQ(std::string(GetParam().lookup), std::string(out, n));
}
// Case folding has to come before the encoding: the capital U+00DC in "GermanCapital" must give
// the same label as the small letter. That literal is split because the C after \x9C would be read
// as another hex digit. The malformed inputs are an overlong form, a surrogate and a sequence cut
// after its lead byte. "UnicodeLabelTooLong" has 62 bytes as UTF-8, but "xn--", 60 letters, a
// hyphen and at least one digit make 66 or more, over the limit of 63.
INSTANTIATE_TEST_SUITE_P(
    Table, LookupForm,
    testing::Values(DomainCase{"Ascii", "Example.ORG", "example.org"},
                    DomainCase{"TrailingDot", "example.org.", "example.org"},
                    DomainCase{"German", "m\xC3\xBCnchen.de", "xn--mnchen-3ya.de"},
                    DomainCase{"GermanCapital", "B\xC3\x9C" "CHER.de", "xn--bcher-kva.de"},
                    DomainCase{"Russian", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84",
                               "xn--e1afmkfd.xn--p1ai"},
                    DomainCase{"Greek", "\xCE\xB5\xCE\xBB", "xn--qxam"},
                    DomainCase{"Japanese", "\xE4\xBE\x8B\xE3\x81\x88.jp", "xn--r8jz45g.jp"},
                    DomainCase{"AlreadyPunycode", "XN--MNCHEN-3YA.de", "xn--mnchen-3ya.de"},
                    DomainCase{"Literal", "[127.0.0.1]", ""},
                    DomainCase{"EmptyLabel", "a..b", ""},
                    DomainCase{"Empty", "", ""},
                    DomainCase{"Overlong", "\xC0\xAF.de", ""},
                    DomainCase{"Surrogate", "\xED\xA0\x80.de", ""},
                    DomainCase{"Cut", "m\xC3", ""},
                    DomainCase{"LabelTooLong", "a." + std::string(64, 'b'), ""},
                    DomainCase{"UnicodeLabelTooLong", "a." + std::string(60, 'b') + "\xC3\xBC", ""}),
    [](const testing::TestParamInfo<DomainCase>& p) { return std::string(p.param.name); });

// ---- the built-in lists ----

TEST(BuiltinLists, AreLoadedWithTheirVersionsAndGiveTheExpectedFlags) {
  // The current lists are shared by the whole process, so the test sets its starting state rather
  // than relying on what ran before.
  quality::UseBuiltinLists();
  std::shared_ptr<const quality::ListSet> lists = quality::CurrentLists();
  for (int id = 0; id < quality::kListCount; ++id) {
    EXPECT_FALSE(lists->list(id).version().empty()) << quality::ListName(id);
    // Ten characters is the length of a date such as 2026-09-21.
    EXPECT_EQ(10u, lists->list(id).date().size()) << quality::ListName(id);
    // An empty source marks a built-in list; a list read from a folder has its file path there.
    EXPECT_EQ("", lists->source(id));
  }
  // Lower bounds rather than exact sizes, so entries can be added or removed while a list that
  // came out nearly empty is still caught.
  EXPECT_GT(lists->list(quality::kDisposableList).size(), 1000u);
  EXPECT_GT(lists->list(quality::kFreeList).size(), 1000u);
  EXPECT_GT(lists->list(quality::kRoleList).size(), 100u);
  EXPECT_GT(lists->list(quality::kWellKnownList).size(), 20u);
  // RFC 2142's mailbox names are role accounts.
  for (const char* role : {"info", "marketing", "sales", "support", "abuse", "noc", "security", "postmaster",
                           "hostmaster", "usenet", "news", "webmaster", "www", "uucp", "ftp"})
    EXPECT_TRUE(lists->list(quality::kRoleList).Contains(role)) << role;
  // The address has capitals and an extra label in front, so the flag depends on folding the
  // domain and on looking at its parent domains.
  quality::AddressQuality q = quality::AssessAddress("Anna@Sub.Mailinator.com", quality::MxState::kUnknown);
  EXPECT_TRUE(q.disposable);
  q = quality::AssessAddress("anna@gmail.com", quality::MxState::kPresent);
  EXPECT_TRUE(q.free_provider);
  EXPECT_FALSE(q.disposable);
  // gmal.com is one missing letter from gmail.com. The suggestion is the whole address, with the
  // local part kept.
  EXPECT_EQ("anna@gmail.com", quality::AssessAddress("anna@gmal.com", quality::MxState::kNone).suggestion);
}

// ---- files and folders ----

class ListFolder : public testing::Test {
 protected:
  // Loading a folder changes the lists of the whole process; without this reset later tests would
  // run on the lists of this one.
  void TearDown() override { quality::UseBuiltinLists(); }
  orblib_test::TempDir dir_{"quality-lists"};
};

TEST_F(ListFolder, MissingFolderOrNoFilesChangesNothing) {
  ListError error;
  int failed = -1;
  // The return value is the number of lists replaced. A folder that does not exist and one without
  // list files both give 0, not the -1 of a failure.
  EXPECT_EQ(0, quality::LoadListFolder(dir_.File("absent"), &error, &failed));
  EXPECT_EQ(0, quality::LoadListFolder(dir_.path().string(), &error, &failed));
  EXPECT_EQ("", quality::CurrentLists()->source(quality::kDisposableList));
}

TEST_F(ListFolder, ReplacesOnlyTheListsItHolds) {
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("disposable.txt"), "# version: mine 2\nexample.net\n"));
  ListError error;
  int failed = -1;
  ASSERT_EQ(1, quality::LoadListFolder(dir_.path().string(), &error, &failed));
  std::shared_ptr<const quality::ListSet> lists = quality::CurrentLists();
  EXPECT_EQ(dir_.File("disposable.txt"), lists->source(quality::kDisposableList));
  // The version shows that the content of the file is in use, and not only its path.
  EXPECT_EQ("mine 2", lists->list(quality::kDisposableList).version());
  EXPECT_EQ("", lists->source(quality::kFreeList));
  // The file lists example.net only; the subdomain x.example.net is matched through its parent.
  EXPECT_TRUE(quality::AssessAddress("a@x.example.net", quality::MxState::kUnknown).disposable);
  // A file replaces its list and is not merged into it: the built-in entry is gone, while the free
  // list, which has no file here, still answers as before.
  EXPECT_FALSE(quality::AssessAddress("a@mailinator.com", quality::MxState::kUnknown).disposable);
  EXPECT_TRUE(quality::AssessAddress("a@gmail.com", quality::MxState::kUnknown).free_provider);
}

TEST_F(ListFolder, OneBadFileKeepsEveryListAsItWas) {
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("disposable.txt"), "example.net\n"));
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("role.txt"), "info\nbad entry\n"));
  ListError error;
  int failed = -1;
  // disposable.txt is valid, yet it must not take effect either. All files have to be accepted
  // before any list changes, so the checks below find the built-in disposable list still in place.
  EXPECT_EQ(-1, quality::LoadListFolder(dir_.path().string(), &error, &failed));
  // `failed` gives the list at fault, and `error` the line and the text of the entry within its
  // file.
  EXPECT_EQ(quality::kRoleList, failed);
  EXPECT_EQ(ListError::kBadEntry, error.code);
  EXPECT_EQ(2, error.line);
  EXPECT_EQ("bad entry", error.entry);
  EXPECT_EQ("", quality::CurrentLists()->source(quality::kDisposableList));
  EXPECT_TRUE(quality::AssessAddress("a@mailinator.com", quality::MxState::kUnknown).disposable);
}

TEST_F(ListFolder, SpecialFilesAreRefusedWithoutBlocking) {
  // A FIFO would block an open for reading until a writer comes.
  ASSERT_EQ(0, mkfifo(dir_.File("free.txt").c_str(), 0600));
  ListError error;
  // A reader that opened the FIFO in the ordinary way would hang the test here rather than fail
  // it.
  EXPECT_EQ(nullptr, quality::ReadListFile(quality::kFreeList, dir_.File("free.txt"), &error));
  EXPECT_EQ(ListError::kCannotRead, error.code);
  ASSERT_EQ(0, mkdir(dir_.File("role.txt").c_str(), 0700));
  EXPECT_EQ(nullptr, quality::ReadListFile(quality::kRoleList, dir_.File("role.txt"), &error));
  // For a file that cannot be read there is no text line to report, so `line` carries the errno
  // value instead.
  EXPECT_EQ(EISDIR, error.line);
  int failed = -1;
  // The folder now holds a FIFO and a directory under list names. Such an entry fails the load; it
  // is not passed over like a missing file.
  EXPECT_EQ(-1, quality::LoadListFolder(dir_.path().string(), &error, &failed));
  // Reading a named file that is absent is an error, unlike in LoadListFolder, where an absent
  // file means that the list is left alone.
  EXPECT_EQ(nullptr, quality::ReadListFile(quality::kRoleList, dir_.File("none.txt"), &error));
  EXPECT_EQ(ENOENT, error.line);
}

TEST_F(ListFolder, LookupsWhileListsAreReplacedSeeOneWholeSet) {
  // disposable.txt and free.txt name the same domain in one version and
  // neither in the other: a lookup sees both flags or none.
  orblib_test::TempDir other("quality-lists-b");
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("disposable.txt"), "swap.example\n"));
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("free.txt"), "swap.example\n"));
  ASSERT_TRUE(orblib_test::WriteFile(other.File("disposable.txt"), "other.example\n"));
  ASSERT_TRUE(orblib_test::WriteFile(other.File("free.txt"), "other.example\n"));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  // The reader runs without a lock against the loads below. Both flags of one result have to come
  // from the same set; taking the current set once per flag could mix two versions.
  std::thread reader([&] {
    while (!stop.load()) {
      quality::AddressQuality q = quality::AssessAddress("a@swap.example", quality::MxState::kUnknown);
      // swap.example is in both lists or in neither, so flags that differ mean that a lookup saw
      // half of a replacement.
      if (q.disposable != q.free_provider) mixed.fetch_add(1);
    }
  });
  ListError error;
  int failed = -1;
  // Even rounds load dir_ and odd rounds the other folder, so every load changes the answer for
  // swap.example. Each must report both lists replaced.
  for (int i = 0; i < 200; ++i)
    ASSERT_EQ(2, quality::LoadListFolder((i % 2 ? other : dir_).path().string(), &error, &failed));
  // The flag must be set before the join, because the reader loops until it sees it.
  stop.store(true);
  reader.join();
  EXPECT_EQ(0, mixed.load());
}

// ---- the extension API ----

TEST(QualityApi, GetAddressQualityFillsTheStruct) {
  UseBuiltinQualityLists();
  OrbAddressQuality q;
  // Every byte starts as 'x', so a field that the call leaves unwritten shows up as non-zero or as
  // text instead of passing by luck.
  std::memset(&q, 'x', sizeof q);
  // The role is found although the local part has a capital and a "+x" tag, while the suggestion
  // keeps both and changes the domain only.
  ASSERT_EQ(1, GetAddressQuality("Info+x@gmial.com", ORB_MX_NONE, &q));
  EXPECT_EQ(1, q.role);
  EXPECT_STREQ("Info+x@gmail.com", q.suggestion);
  // The same mistyped domain gets no suggestion when it has an MX record: a domain that takes mail
  // is not treated as a typo.
  ASSERT_EQ(1, GetAddressQuality("info@gmial.com", ORB_MX_PRESENT, &q));
  EXPECT_STREQ("", q.suggestion);
  ASSERT_EQ(1, GetAddressQuality("a@gmail.com", ORB_MX_UNKNOWN, &q));
  EXPECT_EQ(1, q.free_provider);
  EXPECT_EQ(0, q.disposable);
  // A refused call returns 0, and the role flag must read 0 afterwards.
  EXPECT_EQ(0, GetAddressQuality(nullptr, ORB_MX_NONE, &q));
  EXPECT_EQ(0, q.role);
  EXPECT_EQ(0, GetAddressQuality("no address", ORB_MX_NONE, &q));
  EXPECT_EQ(0, GetAddressQuality("a@b.c", ORB_MX_NONE, nullptr));
  // The domain is 404 characters long, beyond the 253 that a DNS name can have, so the call has to
  // refuse it rather than cut it.
  std::string huge = "info@" + std::string(400, 'a') + ".com";
  EXPECT_EQ(0, GetAddressQuality(huge.c_str(), ORB_MX_NONE, &q));
}

TEST(QualityApi, MxStateFromARecord) {
  EXPECT_EQ(ORB_MX_NONE, QualityMxState(Complete, NotExistDns));
  EXPECT_EQ(ORB_MX_PRESENT, QualityMxState(Complete, Exist));
  // A refusal that came over SMTP means that a mail server was reached, so the domain counts as
  // having MX even though the mailbox does not exist.
  EXPECT_EQ(ORB_MX_PRESENT, QualityMxState(Complete, NotExistSmtp));
  EXPECT_EQ(ORB_MX_UNKNOWN, QualityMxState(Complete, Unknown));
  EXPECT_EQ(ORB_MX_UNKNOWN, QualityMxState(Complete, BadSyntax));
  EXPECT_EQ(ORB_MX_UNKNOWN, QualityMxState(Complete, Filtered));
  // The result code counts only once the record is Complete; the same NotExistDns gives
  // ORB_MX_NONE above.
  EXPECT_EQ(ORB_MX_UNKNOWN, QualityMxState(Checking, NotExistDns));
}

TEST(QualityApi, ListsInfoAndChecks) {
  UseBuiltinQualityLists();
  ASSERT_EQ(4, GetQualityListCount());
  OrbQualityListInfo info;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(1, GetQualityListInfo(i, &info));
    // Index and name must lead to each other, because callers may hold either one.
    EXPECT_EQ(i, FindQualityList(info.name));
    EXPECT_GT(info.entries, 0);
    EXPECT_GT(info.bytes, info.entries);
    EXPECT_STREQ("", info.source);
  }
  // The valid indexes are 0 to 3, so 4 is the first one past the end.
  EXPECT_EQ(0, GetQualityListInfo(4, &info));
  // Names are matched with their case, and a null name is simply not found.
  EXPECT_EQ(-1, FindQualityList("Disposable"));
  EXPECT_EQ(-1, FindQualityList(nullptr));

  orblib_test::TempDir dir("quality-api");
  ASSERT_TRUE(orblib_test::WriteFile(dir.File("role.txt"), "# date: 2027-01-01\ninfo\n\xC3\xA9t\xC3\xA9\n"));
  OrbQualityListError error;
  EXPECT_EQ(0, CheckQualityListFile(2, dir.File("role.txt").c_str(), &info, &error));
  EXPECT_EQ(ORB_LIST_NOT_ASCII, error.code);
  EXPECT_EQ(2, error.list);
  EXPECT_EQ(3, error.line);
  EXPECT_EQ(-1, LoadQualityLists(dir.path().c_str(), &error));
  EXPECT_EQ(2, error.list);
  ASSERT_TRUE(orblib_test::WriteFile(dir.File("role.txt"), "# date: 2027-01-01\ninfo\n"));
  // A check reads the file and describes it in `info` without putting it to use; the load below
  // does that.
  ASSERT_EQ(1, CheckQualityListFile(2, dir.File("role.txt").c_str(), &info, &error));
  EXPECT_EQ(ORB_LIST_OK, error.code);
  EXPECT_STREQ("2027-01-01", info.date);
  EXPECT_EQ(1, info.entries);
  EXPECT_EQ(1, LoadQualityLists(dir.path().c_str(), &error));
  ASSERT_EQ(1, GetQualityListInfo(2, &info));
  EXPECT_EQ(dir.File("role.txt"), std::string(info.source));
  EXPECT_EQ(0, CheckQualityListFile(2, dir.File("absent.txt").c_str(), &info, &error));
  EXPECT_EQ(ORB_LIST_CANNOT_READ, error.code);
  // This struct has a field of its own for errno, so `line` is not used for it as it is in
  // ListError.
  EXPECT_EQ(ENOENT, error.sys_errno);
  // The file is valid, but the list index is out of range, which is enough to refuse the call.
  EXPECT_EQ(0, CheckQualityListFile(9, dir.File("role.txt").c_str(), &info, &error));
  // This test has no fixture to restore the lists, so it does so itself and checks that the source
  // is empty again.
  UseBuiltinQualityLists();
  ASSERT_EQ(1, GetQualityListInfo(2, &info));
  EXPECT_STREQ("", info.source);
}

}  // namespace
