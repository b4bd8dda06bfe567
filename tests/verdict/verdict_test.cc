/*
 * Checks the rules that turn mail server replies and address texts into verdicts, and the state
 * kept between them. Replies are parsed for an enhanced status code and classified into a reason;
 * addresses are checked for syntax, recovered from a line when a quote was lost, or made up as
 * probes. The catch-all cache, its lifetime and the feature flags are shared by the whole process,
 * so the tests set or flush what they rely on. Time comes from a virtual clock, and nothing waits.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

#include "platform/clock.h"
#include "verdict/catch_all_cache.h"
#include "verdict/features.h"
#include "verdict/local_part.h"
#include "verdict/probe_address.h"
#include "verdict/reason.h"
#include "verdict/reply_verdict.h"

namespace {

using verdict::AddressFault;

TEST(ReasonTest, EveryReasonHasItsOwnLowerCaseWord) {
  std::set<std::string> seen;
  EXPECT_STREQ(verdict::ReasonName(verdict::Reason::kNone), "");
  for (int r = 1; r < verdict::kReasonCount; ++r) {
    std::string word = verdict::ReasonName(r);
    // An empty word would pass the letter loop without a single check, so it has to stop the test
    // here.
    ASSERT_FALSE(word.empty()) << r;
    for (char c : word) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << word;
    EXPECT_TRUE(seen.insert(word).second) << word;
  }
  EXPECT_STREQ(verdict::ReasonName(verdict::Reason::kMailboxFull), "mailbox_full");
  EXPECT_STREQ(verdict::ReasonName(verdict::Reason::kCatchAll), "catch_all");
  // Values just outside the range give an empty string, not null, so callers can print the result
  // unchecked.
  EXPECT_STREQ(verdict::ReasonName(verdict::kReasonCount), "");
  EXPECT_STREQ(verdict::ReasonName(-1), "");
}

// The name becomes part of the test's name, so it must be unique within the table and use just
// letters, digits and underscores.
struct EnhancedCase {
  const char* name;
  const char* reply;
  const char* code;  // formatted, "" for none
};

// What a failure and the test list show of the case.
void PrintTo(const EnhancedCase& c, std::ostream* os) { *os << c.name; }

class EnhancedCodeTest : public testing::TestWithParam<EnhancedCase> {};

TEST_P(EnhancedCodeTest, IsReadAfterTheReplyCode) {
  // With parts of up to three digits the longest text is like "5.999.999": 9 characters and the
  // terminator, well within 16.
  char out[16];
  verdict::FormatEnhancedCode(verdict::ParseEnhancedCode(GetParam().reply), out, sizeof out);
  EXPECT_STREQ(out, GetParam().code) << GetParam().reply;
}

// The code must follow the reply number after a blank or a hyphen, have three parts, and open with
// the reply's own first digit: "550 4.1.1" is refused because 4 is not 5. Later parts take up to
// three digits, so 606 passes and 1000 does not. Class 3 is refused even where the reply is a 354.
INSTANTIATE_TEST_SUITE_P(
    Replies, EnhancedCodeTest,
    testing::Values(EnhancedCase{"Plain", "550 5.1.1 No such user", "5.1.1"},
                    EnhancedCase{"ContinuationLine", "550-5.7.25 PTR\r\n550 5.7.25 more", "5.7.25"},
                    EnhancedCase{"ThreeDigitParts", "550 5.7.606 banned", "5.7.606"},
                    EnhancedCase{"None", "550 User unknown", ""},
                    EnhancedCase{"ClassDiffersFromReply", "550 4.1.1 odd", ""},
                    EnhancedCase{"FourDigitPart", "550 5.1.1000 odd", ""},
                    EnhancedCase{"NoSeparator", "5505.1.1 odd", ""},
                    EnhancedCase{"ClassThreeIsNoClass", "354 3.0.0 go", ""},
                    EnhancedCase{"Truncated", "550 5.1", ""},
                    EnhancedCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<EnhancedCase>& p) { return std::string(p.param.name); });

TEST(ReplyVerdictTest, SessionRefusalsSayWhyTheSessionEnded) {
  // The number alone doesn't settle the reason. Two 554 greetings part by their wording into
  // kDynamicIp and kSenderBlocked, and among the 4xx replies the mention of greylisting gives
  // kGreylisted where a shutdown gives kTemporaryFailure. An accepted step yields kNone.
  struct {
    const char* reply;
    verdict::Step step;
    verdict::Reason reason;
  } cases[] = {
      {"554 mx.test no longer accepts connections from dynamically assigned IP addresses",
       verdict::Step::kGreeting, verdict::Reason::kDynamicIp},
      {"554 5.7.1 Service unavailable; client host blocked using zen.spamhaus.org", verdict::Step::kGreeting,
       verdict::Reason::kSenderBlocked},
      {"421 4.3.2 Service shutting down", verdict::Step::kGreeting, verdict::Reason::kTemporaryFailure},
      {"500 what?", verdict::Step::kGreeting, verdict::Reason::kProtocolError},
      {"501 5.5.4 Helo command rejected: Invalid name", verdict::Step::kHelo, verdict::Reason::kSenderBlocked},
      {"553 5.1.8 Sender address rejected: Domain not found", verdict::Step::kMailFrom,
       verdict::Reason::kSenderBlocked},
      {"450 4.7.1 Greylisted, try again later", verdict::Step::kMailFrom, verdict::Reason::kGreylisted},
      {"250 2.1.0 Ok", verdict::Step::kMailFrom, verdict::Reason::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verdict::ClassifyReply(c.reply, c.step, false).reason, c.reason) << c.reply;
  }
}

// The address is a bare pointer, so its text must outlive the test run; a temporary string would
// leave it dangling.
struct AddressCase {
  const char* name;
  const char* address;
  AddressFault fault;
};

// What a failure and the test list show of the case.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressTest, FollowsRfc5321) { EXPECT_EQ(verdict::CheckAddress(GetParam().address), GetParam().fault); }

// These strings live at namespace scope because the cases below keep pointers into them. They are
// initialized in the order written, so the building blocks must stay above the addresses made from
// them.
const std::string k64(64, 'a');
const std::string k65(65, 'a');
const std::string kLabel63(63, 'b');
const std::string kLabel64(64, 'b');
const std::string kAt64 = k64 + "@x.test";
const std::string kAt65 = k65 + "@x.test";
const std::string kDomain63 = "a@" + kLabel63 + ".test";
const std::string kDomain64 = "a@" + kLabel64 + ".test";
// 4 labels of 63 and dots: 255 octets; one more octet is too long.
const std::string kDomain255 = "a@" + kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + kLabel63;
const std::string kDomain256 = "a@c" + kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + kLabel63;

// Syntax and length of the local part are separate faults: 65 octets give kLocalPartLength, a
// misplaced dot gives kLocalPart. Quotes admit a space and an escaped quote, but not a tab, and
// must be closed before the @. Bytes above ASCII pass unquoted, as does an address literal for the
// domain.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressTest,
    testing::Values(AddressCase{"Plain", "anna@example.org", AddressFault::kNone},
                    AddressCase{"DotsInside", "anna.berg@example.org", AddressFault::kNone},
                    AddressCase{"Atext", "a!#$%&'*+-/=?^_`{|}~z@example.org", AddressFault::kNone},
                    AddressCase{"LeadingDot", ".anna@example.org", AddressFault::kLocalPart},
                    AddressCase{"DoubleDot", "anna..berg@example.org", AddressFault::kLocalPart},
                    AddressCase{"TrailingDot", "anna.@example.org", AddressFault::kLocalPart},
                    AddressCase{"Colon", "anna:berg@example.org", AddressFault::kLocalPart},
                    AddressCase{"StrayQuote", "accounts\"@example.org", AddressFault::kLocalPart},
                    AddressCase{"Utf8", "j\xc3\xb6rg@example.org", AddressFault::kNone},
                    AddressCase{"Quoted", "\"accounts\"@example.org", AddressFault::kNone},
                    AddressCase{"QuotedSpace", "\"john smith\"@example.org", AddressFault::kNone},
                    AddressCase{"QuotedPair", "\"a\\\"b\"@example.org", AddressFault::kNone},
                    AddressCase{"QuotedUnclosed", "\"abc@example.org", AddressFault::kLocalPart},
                    AddressCase{"QuotedTab", "\"a\tb\"@example.org", AddressFault::kLocalPart},
                    AddressCase{"Local64", kAt64.c_str(), AddressFault::kNone},
                    AddressCase{"Local65", kAt65.c_str(), AddressFault::kLocalPartLength},
                    AddressCase{"Label63", kDomain63.c_str(), AddressFault::kNone},
                    AddressCase{"Label64", kDomain64.c_str(), AddressFault::kDomain},
                    AddressCase{"Domain255", kDomain255.c_str(), AddressFault::kNone},
                    AddressCase{"Domain256", kDomain256.c_str(), AddressFault::kDomain},
                    AddressCase{"LabelEndsInHyphen", "a@exa-.org", AddressFault::kDomain},
                    AddressCase{"Literal", "a@[127.0.0.1]", AddressFault::kNone}),
    [](const testing::TestParamInfo<AddressCase>& p) { return std::string(p.param.name); });

TEST(QuotedAddressTest, AQuotedLocalPartTheLineHoldsWholeIsFound) {
  // The second argument is a candidate cut off at the front, with its closing quote but not the
  // opening one. The function looks in the line for the quoted address it came from and returns
  // that in full.
  EXPECT_EQ(verdict::QuotedAddressInLine("\"accounts\"@echo.test", "accounts\"@echo.test"), "\"accounts\"@echo.test");
  EXPECT_EQ(verdict::QuotedAddressInLine("John <x> \"john smith\"@example.org", "smith\"@example.org"),
            "\"john smith\"@example.org");
  // The escaped quote must not be taken for the opening one: the result starts at the quote before
  // "a", not at the one before "b".
  EXPECT_EQ(verdict::QuotedAddressInLine("x,\"a\\\"b\"@d.test,y", "b\"@d.test"), "\"a\\\"b\"@d.test");
  // No quote lost: nothing to find. The domain must be the candidate's, whole.
  EXPECT_EQ(verdict::QuotedAddressInLine("\"anna\"@x.test", "anna@x.test"), "");
  // The line's domain merely begins with x.test, and a prefix is not a match.
  EXPECT_EQ(verdict::QuotedAddressInLine("\"anna\"@x.testing", "anna\"@x.test"), "");
  EXPECT_EQ(verdict::QuotedAddressInLine("anna\"@x.test", "anna\"@x.test"), "");
}

TEST(ProbeAddressTest, IsLongRandomAndAtTheDomain) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string probe = verdict::ProbeAddress("anna@Example.ORG");
    // The local part is 2 characters plus the random ones; "@Example.ORG" adds 12, with its letter
    // case kept.
    ASSERT_EQ(probe.size(), 2 + verdict::kProbeRandomChars + std::string("@Example.ORG").size()) << probe;
    EXPECT_EQ(probe.substr(probe.find('@')), "@Example.ORG");
    EXPECT_EQ(verdict::CheckAddress(probe), AddressFault::kNone) << probe;
    EXPECT_TRUE(seen.insert(probe).second) << probe;
  }
  EXPECT_EQ(verdict::ProbeAddress("no-domain"), "");
  // The @ inside the quotes belongs to the local part and doesn't start the domain.
  EXPECT_EQ(verdict::DomainPart("\"a@b\"@c.test"), "c.test");
}

TEST(CatchAllCacheTest, AnswersExpireAfterTheirLifetimeOnTheClock) {
  platform::VirtualClock clock(1000);
  verdict::CatchAllCache& cache = verdict::CatchAllCache::Global();
  // There is one cache per process, so answers left by an earlier test are flushed first.
  cache.Flush();
  verdict::SetCatchAllLifetime(3600);
  cache.Store("Catch.Test", "127.0.0.2", true);
  cache.Store("plain.test", "127.0.0.3", false);
  EXPECT_EQ(cache.Lookup("catch.test", "127.0.0.2"), verdict::CatchAll::kYes);  // any case
  EXPECT_EQ(cache.Lookup("catch.test", "127.0.0.9"), verdict::CatchAll::kUnknown);  // per exchanger
  EXPECT_EQ(cache.Lookup("plain.test", "127.0.0.3"), verdict::CatchAll::kNo);
  // The lifetime is in seconds, the clock in milliseconds: 3600 s is 3600000 ms. At 3599999 the
  // answer still holds, and one more millisecond ends it.
  clock.Advance(3599999);
  EXPECT_EQ(cache.Lookup("catch.test", "127.0.0.2"), verdict::CatchAll::kYes);
  clock.Advance(1);
  EXPECT_EQ(cache.Lookup("catch.test", "127.0.0.2"), verdict::CatchAll::kUnknown);
  // Lifetime 0: for the life of the process.
  verdict::SetCatchAllLifetime(0);
  cache.Store("catch.test", "127.0.0.2", true);
  // 100 hours is 360000000 ms, which fits in 32 bits and is far beyond the earlier lifetime.
  clock.Advance(100u * 3600u * 1000u);
  EXPECT_EQ(cache.Lookup("catch.test", "127.0.0.2"), verdict::CatchAll::kYes);
  // The lifetime is global too; left at 0, it would keep later tests' answers from expiring.
  verdict::SetCatchAllLifetime(3600);
  cache.Flush();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(CatchAllCacheTest, IsBoundedAndDropsTheOldestWhenFull) {
  platform::VirtualClock clock(0);
  verdict::CatchAllCache& cache = verdict::CatchAllCache::Global();
  cache.Flush();
  // The clock moves 1 ms after each store, so no two entries share an age and d0 is clearly the
  // oldest.
  for (size_t i = 0; i < verdict::CatchAllCache::kMaxEntries; ++i) {
    cache.Store("d" + std::to_string(i) + ".test", "mx", true);
    clock.Advance(1);
  }
  cache.Store("new.test", "mx", false);
  // Exactly one entry makes way: the size stays at the limit, d0 is gone and d1, the next oldest,
  // remains.
  EXPECT_EQ(cache.Size(), verdict::CatchAllCache::kMaxEntries);
  EXPECT_EQ(cache.Lookup("d0.test", "mx"), verdict::CatchAll::kUnknown);
  EXPECT_EQ(cache.Lookup("d1.test", "mx"), verdict::CatchAll::kYes);
  EXPECT_EQ(cache.Lookup("new.test", "mx"), verdict::CatchAll::kNo);
  cache.Flush();
}

TEST(FeaturesTest, OnlyKnownFeaturesAreKept) {
  // Unknown bits are dropped on setting, so reading back gives the known mask and not the value
  // passed in.
  verdict::SetFeatures(0xFFFFFFFFu);
  EXPECT_EQ(verdict::Features(), verdict::kAllFeatures);
  EXPECT_TRUE(verdict::FeatureOn(verdict::kCatchAllProbe));
  verdict::SetFeatures(0);
  EXPECT_FALSE(verdict::FeatureOn(verdict::kStrictLocalParts));
}

}  // namespace
