// The flags of addresses against small lists made for the test (so that each
// case says which entry it meets), and a few against the built-in lists.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "quality/address_quality.h"
#include "quality/quality_lists.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

using quality::AssessAddress;
using quality::MxState;

// Lists of the test, used for the whole suite.
class SmallLists : public testing::Environment {
 public:
  // Writes the four lists and loads them in one go, expecting a count of 4. Comment lines and
  // capitals in an entry are deliberate, as both must be accepted.
  void SetUp() override {
    dir_ = std::make_unique<orblib_test::TempDir>("quality-flags");
    orblib_test::WriteFile(dir_->File("disposable.txt"),
                           "# version: test 1\n# date: 2026-01-02\n"
                           "mailinator.com\nTempMail.co.uk\nxn--mnchen-3ya.de\n");
    orblib_test::WriteFile(dir_->File("free.txt"), "gmail.com\nxn--e1afmkfd.xn--p1ai\nweb.de\n");
    orblib_test::WriteFile(dir_->File("role.txt"), "info\npostmaster\nno-reply\nsales.team\n");
    // Order matters: gmail.com is preferred to ymail.com.
    orblib_test::WriteFile(dir_->File("wellknown.txt"), "gmail.com\nyahoo.com\nhotmail.com\nymail.com\n");
    quality::ListError error;
    int failed = -1;
    ASSERT_EQ(4, quality::LoadListFolder(dir_->path().string(), &error, &failed)) << error.code;
  }
  void TearDown() override {
    // The loaded lists serve the whole process, so the built-in ones are put back before the
    // folder goes.
    quality::UseBuiltinLists();
    dir_.reset();
  }

 private:
  std::unique_ptr<orblib_test::TempDir> dir_;
};
// Registered during static initialisation, since the framework needs the environment before it
// starts running tests; it also takes ownership and deletes the object.
testing::Environment* const kLists = testing::AddGlobalTestEnvironment(new SmallLists);

struct FlagCase {
  const char* name;
  const char* address;
  bool expected;
};
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }


// Generated test names may hold only letters, digits and underscores and must differ within a
// table, so the name field of each row has to keep to that.
std::string CaseName(const testing::TestParamInfo<FlagCase>& info) { return info.param.name; }

class Disposable : public testing::TestWithParam<FlagCase> {};
TEST_P(Disposable, DomainOrADomainAboveIt) {
  EXPECT_EQ(GetParam().expected, AssessAddress(GetParam().address, MxState::kUnknown).disposable)
      << GetParam().address;
}
// The Unicode rows are UTF-8: C3 BC is ü and C3 9C its capital, and both must meet the punycode
// entry, while C3 A4 is ä and names another domain. In the broken row C3 lacks its second byte, so
// the name is not valid UTF-8. An at sign inside quotes belongs to the local part, hence the last
// one divides the address.
INSTANTIATE_TEST_SUITE_P(
    Table, Disposable,
    testing::Values(FlagCase{"Listed", "anna@mailinator.com", true},
                    FlagCase{"UpperCase", "Anna@MAILINATOR.COM", true},
                    FlagCase{"Subdomain", "anna@inbox.mailinator.com", true},
                    FlagCase{"DeepSubdomain", "anna@a.b.c.mailinator.com", true},
                    FlagCase{"TrailingDot", "anna@mailinator.com.", true},
                    FlagCase{"ListedInUpperCase", "anna@tempmail.co.uk", true},
                    FlagCase{"SubdomainOfThreeLabels", "anna@x.tempmail.co.uk", true},
                    FlagCase{"PublicSuffixAboveIsNot", "anna@other.co.uk", false},
                    FlagCase{"SuffixWithoutDot", "anna@notmailinator.com", false},
                    FlagCase{"ListedNameAsSubdomain", "anna@mailinator.com.example.org", false},
                    FlagCase{"PunycodeAsListed", "anna@xn--mnchen-3ya.de", true},
                    FlagCase{"PunycodeUpperCase", "anna@XN--MNCHEN-3YA.DE", true},
                    FlagCase{"UnicodeOfPunycodeEntry", "anna@m\xC3\xBCnchen.de", true},
                    FlagCase{"UnicodeCapitals", "anna@M\xC3\x9CNCHEN.DE", true},
                    FlagCase{"UnicodeSubdomain", "anna@post.m\xC3\xBCnchen.de", true},
                    FlagCase{"OtherUnicodeName", "anna@m\xC3\xA4nchen.de", false},
                    FlagCase{"BrokenUtf8", "anna@m\xC3nchen.de", false},
                    FlagCase{"AddressLiteral", "anna@[127.0.0.1]", false},
                    FlagCase{"TopLevelOnly", "anna@com", false},
                    FlagCase{"NoAt", "mailinator.com", false},
                    FlagCase{"EmptyLocal", "@mailinator.com", false},
                    FlagCase{"EmptyLabel", "anna@x..mailinator.com", false},
                    FlagCase{"LastAtCounts", "\"a@b\"@mailinator.com", true}),
    CaseName);

class Role : public testing::TestWithParam<FlagCase> {};
// The local part is compared without case, quotes and whatever follows a plus: Sales.Team+q3
// becomes sales.team and matches. +info leaves an empty name and anna+info leaves anna, so a role
// word inside the tag doesn't count.
TEST_P(Role, LocalPartWithoutTagAndCase) {
  EXPECT_EQ(GetParam().expected, AssessAddress(GetParam().address, MxState::kUnknown).role) << GetParam().address;
}
// Entries match as a whole, so sales fails against sales.team and infos against info. The domain
// has no say in this flag.
INSTANTIATE_TEST_SUITE_P(
    Table, Role,
    testing::Values(FlagCase{"Listed", "info@example.org", true},
                    FlagCase{"UpperCase", "INFO@example.org", true},
                    FlagCase{"MixedCase", "PostMaster@example.org", true},
                    FlagCase{"Tag", "info+newsletter@example.org", true},
                    FlagCase{"TagInUpperCase", "Info+News@example.org", true},
                    FlagCase{"EmptyTag", "info+@example.org", true},
                    FlagCase{"Quoted", "\"info\"@example.org", true},
                    FlagCase{"HyphenEntry", "no-reply@example.org", true},
                    FlagCase{"DotEntry", "sales.team@example.org", true},
                    FlagCase{"DotEntryWithTag", "Sales.Team+q3@example.org", true},
                    FlagCase{"Person", "anna@example.org", false},
                    FlagCase{"LongerWord", "infos@example.org", false},
                    FlagCase{"Prefix", "inf@example.org", false},
                    FlagCase{"TagBeforeRole", "anna+info@example.org", false},
                    FlagCase{"OnlyATag", "+info@example.org", false},
                    FlagCase{"PartOfDotEntry", "sales@example.org", false},
                    FlagCase{"RoleAsDomain", "anna@info.example.org", false},
                    FlagCase{"AnyDomain", "info@mailinator.com", true}),
    CaseName);

class Free : public testing::TestWithParam<FlagCase> {};
// Unlike the disposable flag, this one does not reach down to subdomains: corp.gmail.com stays
// false, although inbox.mailinator.com is true for the other.
TEST_P(Free, DomainExactly) {
  EXPECT_EQ(GetParam().expected, AssessAddress(GetParam().address, MxState::kUnknown).free_provider)
      << GetParam().address;
}
// The two Cyrillic rows spell the punycode entry in small and capital UTF-8 letters, so case has
// to be folded beyond ASCII for both to match.
INSTANTIATE_TEST_SUITE_P(
    Table, Free,
    testing::Values(FlagCase{"Listed", "anna@gmail.com", true},
                    FlagCase{"UpperCase", "anna@GMail.COM", true},
                    FlagCase{"TrailingDot", "anna@web.de.", true},
                    FlagCase{"CompanyUnderProviderName", "anna@corp.gmail.com", false},
                    FlagCase{"ProviderNameInside", "anna@gmail.com.example.org", false},
                    FlagCase{"Company", "anna@example.org", false},
                    FlagCase{"PunycodeEntry", "anna@xn--e1afmkfd.xn--p1ai", true},
                    FlagCase{"CyrillicOfPunycodeEntry",
                             "anna@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84", true},
                    FlagCase{"CyrillicCapitals",
                             "anna@\xD0\x9F\xD0\xA0\xD0\x98\xD0\x9C\xD0\x95\xD0\xA0.\xD0\xA0\xD0\xA4", true},
                    FlagCase{"DisposableIsNotFree", "anna@mailinator.com", false}),
    CaseName);

struct SuggestionCase {
  const char* name;
  const char* address;
  // What is known about the domain's mail servers; the caller supplies it, and only kNone lets a
  // suggestion through.
  MxState mx;
  const char* expected;
};
void PrintTo(const SuggestionCase& c, std::ostream* os) { *os << c.name; }


class Suggestion : public testing::TestWithParam<SuggestionCase> {};
// One edit is a character added, left out or replaced, or two neighbours swapped. gmial becomes
// gmail by one swap of i and a; gmaiil.co needs an i removed and an m added, which is two and
// gives nothing.
TEST_P(Suggestion, OneEditFromWellKnownAndNoMx) {
  EXPECT_EQ(GetParam().expected, AssessAddress(GetParam().address, GetParam().mx).suggestion) << GetParam().address;
}
// xmail.com is one letter from both gmail.com and ymail.com, and the earlier list entry wins.
// ymail.com is also one letter from gmail.com but is listed itself, so it stays. The dot counts
// like a letter (gmailcom), the local part keeps its case, and the result takes the domain as
// listed, without a trailing dot.
INSTANTIATE_TEST_SUITE_P(
    Table, Suggestion,
    testing::Values(
        SuggestionCase{"Swapped", "anna@gmial.com", MxState::kNone, "anna@gmail.com"},
        SuggestionCase{"LeftOut", "anna@gmai.com", MxState::kNone, "anna@gmail.com"},
        SuggestionCase{"Doubled", "anna@gmaill.com", MxState::kNone, "anna@gmail.com"},
        SuggestionCase{"Replaced", "anna@gnail.com", MxState::kNone, "anna@gmail.com"},
        SuggestionCase{"InsertedFirst", "anna@agmail.com", MxState::kNone, "anna@gmail.com"},
        SuggestionCase{"TopLevelCut", "anna@yahoo.co", MxState::kNone, "anna@yahoo.com"},
        SuggestionCase{"TopLevelSwapped", "anna@hotmail.cmo", MxState::kNone, "anna@hotmail.com"},
        SuggestionCase{"DotLeftOut", "anna@gmailcom", MxState::kNone, "anna@gmail.com"},
        SuggestionCase{"LocalPartKept", "Anna.Berg+x@GMIAL.COM", MxState::kNone, "Anna.Berg+x@gmail.com"},
        SuggestionCase{"TrailingDot", "anna@gmial.com.", MxState::kNone, "anna@gmail.com"},
        SuggestionCase{"EarlierTargetWins", "anna@xmail.com", MxState::kNone, "anna@gmail.com"},
        // A domain that receives mail is real, however it looks; an unknown
        // one is not corrected either.
        SuggestionCase{"LookAlikeWithMx", "anna@gmial.com", MxState::kPresent, ""},
        SuggestionCase{"MxUnknown", "anna@gmial.com", MxState::kUnknown, ""},
        // Near misses: two edits, or a target itself.
        SuggestionCase{"TwoEdits", "anna@gmaiil.co", MxState::kNone, ""},
        SuggestionCase{"TwoSwaps", "anna@gmila.ocm", MxState::kNone, ""},
        SuggestionCase{"FarSwap", "anna@gliam.com", MxState::kNone, ""},
        SuggestionCase{"Subdomain", "anna@mx.gmial.com", MxState::kNone, ""},
        SuggestionCase{"TargetItself", "anna@ymail.com", MxState::kNone, ""},
        SuggestionCase{"TargetInUpperCase", "anna@GMAIL.COM", MxState::kNone, ""},
        SuggestionCase{"Unrelated", "anna@example.org", MxState::kNone, ""},
        SuggestionCase{"CyrillicLookAlike", "anna@gm\xD0\xB0il.com", MxState::kNone, ""},
        SuggestionCase{"AddressLiteral", "anna@[127.0.0.1]", MxState::kNone, ""}),
    [](const testing::TestParamInfo<SuggestionCase>& p) { return std::string(p.param.name); });

TEST(Flags, AreIndependentOfEachOther) {
  // One address meets several rules: the role ignores the tag and the capitals, the parent domain
  // gives the disposable flag, and even with no MX there is no suggestion because no well-known
  // name is one edit away.
  quality::AddressQuality q = AssessAddress("Info+x@Inbox.Mailinator.com", MxState::kNone);
  EXPECT_TRUE(q.disposable);
  EXPECT_TRUE(q.role);
  EXPECT_FALSE(q.free_provider);
  EXPECT_EQ("", q.suggestion);
  q = AssessAddress("postmaster@gmail.com", MxState::kPresent);
  EXPECT_FALSE(q.disposable);
  EXPECT_TRUE(q.role);
  EXPECT_TRUE(q.free_provider);
}

TEST(Flags, NoAddressNoFlags) {
  // Each text lacks a local part, a domain or both; in the last one the final at sign leaves the
  // domain empty.
  for (const char* text : {"", "@", "anna@", "@example.org", "no address", "a@b@"}) {
    quality::AddressQuality q = AssessAddress(text, MxState::kNone);
    EXPECT_FALSE(q.disposable || q.role || q.free_provider) << text;
    EXPECT_EQ("", q.suggestion) << text;
  }
  // Longer than any address (RFC 5321 limits): not looked at.
  quality::AddressQuality q = AssessAddress("info@" + std::string(320, 'a') + ".mailinator.com", MxState::kNone);
  // Both flags would be set for a shorter subdomain, as info and mailinator.com are listed; here
  // the text has 340 characters.
  EXPECT_FALSE(q.disposable || q.role);
}

}  // namespace
