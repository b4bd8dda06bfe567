// CEmailVerify without the network: identifier flags, result groups, image
// indexes, sort keys, the accessors and the host flags.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "frame/messages.h"
#include "orblib/email_verify.h"
#include "tests/support/case_name.h"

namespace {

// Before SetEmail has stored an address, the text getters differ: the comment and result strings
// are empty but never null, while the email, log and contact are null, so a caller must test those
// before using them. Start and Recheck both refuse with 0.
TEST(EmailVerify, ANewObject) {
  CEmailVerify contact;
  EXPECT_EQ(contact.GetResultGroup(), CEmailVerify::rgUnverified);
  EXPECT_EQ(contact.GetImageIndex(), 0);
  EXPECT_EQ(contact.ResultForSorting(), 0);
  EXPECT_TRUE(contact.IsUnverified());
  EXPECT_STREQ(contact.GetCommentString(), "");
  EXPECT_STREQ(contact.GetResultString(), "");
  EXPECT_EQ(contact.GetEmail(), nullptr);
  EXPECT_EQ(contact.GetLogString(), nullptr);
  EXPECT_EQ(contact.GetContact(), nullptr);
  // A record counts as included until an identifier or SetIncluded says otherwise; the other three
  // flags start at 0.
  EXPECT_EQ(contact.IsIncluded(), 1);
  EXPECT_EQ(contact.IsInvalid(), 0);
  EXPECT_EQ(contact.IsCounted(), 0);
  EXPECT_EQ(contact.IsMarkable(), 0);
  // The pointer is the object's own address. Hosts pass these in the member array of
  // CheckBulkEmail, so a record must not move while it is in a group.
  EXPECT_EQ(contact.GetCMEmailPtr(), static_cast<void*>(&contact));
  EXPECT_EQ(contact.Start(), 0);
  EXPECT_EQ(contact.Recheck(), 0);
}

// The numbers are the exact values the three getters must return for the identifier.
struct IdCase {
  const char* id;
  int included, invalid, markable;
};

// What a failure shows of the case.
void PrintTo(const IdCase& c, std::ostream* os) { *os << '"' << c.id << '"'; }

class IdentifierFlags : public testing::TestWithParam<IdCase> {};

// The flags are read out of the identifier without altering it: GetContactId still returns the
// whole text.
TEST_P(IdentifierFlags, ReadFromTheIdentifier) {
  const IdCase& c = GetParam();
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("bob@x.test", "Bob", c.id, 9), 1);
  EXPECT_EQ(contact.IsIncluded(), c.included) << c.id;
  EXPECT_EQ(contact.IsInvalid(), c.invalid) << c.id;
  EXPECT_EQ(contact.IsMarkable(), c.markable) << c.id;
  EXPECT_STREQ(contact.GetContactId(), c.id);
  EXPECT_STREQ(contact.GetContact(), "Bob");
  EXPECT_EQ(contact.GetNum(), 9);
}

// An adjacent "##" introduces two flag characters separated by one more character. In
// "contact##0#1" the "0" gives included 0 and the "1" gives invalid 1. Any character but "0"
// counts as set, and so does a missing one, which is why "c##0" is invalid. Without "##", both
// keep their defaults of 1 and 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifierFlags,
    testing::Values(IdCase{"contact##1#0", 1, 0, 0}, IdCase{"contact##0#1", 0, 1, 0},
                    IdCase{"c#1", 1, 0, 1},          // exactly one "#" after the first character
                    IdCase{"c#1#2", 1, 0, 0},        // two, not adjacent
                    IdCase{"#abc", 1, 0, 0},         // the only "#" is the first character
                    IdCase{"", 1, 0, 0},             // no flags
                    IdCase{"#x#", 1, 0, 1},          // counted from the second character on
                    IdCase{"c##", 1, 1, 0},          // flag characters missing: not "0"
                    IdCase{"c##0", 0, 1, 0}),
    [](const testing::TestParamInfo<IdCase>& p) { return orblib_test::IndexedCaseName(p.index, p.param.id); });

// The second call returns 0 and leaves the address, contact name and number of the first in place,
// so a record keeps its address for life.
TEST(EmailVerify, SetEmailWorksOnce) {
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("bob@x.test", "Bob", "1", 3), 1);
  EXPECT_EQ(contact.IsReadyToCheck(), 1);
  EXPECT_STREQ(contact.GetEmail(), "bob@x.test");
  EXPECT_STREQ(contact.GetDomain(), "x.test");
  EXPECT_EQ(contact.SetEmail("other@y.test", "Other", "2", 4), 0);
  EXPECT_STREQ(contact.GetEmail(), "bob@x.test");
  EXPECT_STREQ(contact.GetContact(), "Bob");
  EXPECT_EQ(contact.GetNum(), 3);
}

// "xy" fails while SetEmail parses it, so that record has its result without Start. The second
// record gets its outcome straight from lderr, with no network. Both show image 2; only the group
// and the sort key, 2 against 5, tell them apart.
TEST(EmailVerify, CompleteRecordsPresentTheirResults) {
  CEmailVerify bad;
  bad.SetEmail("xy", nullptr, nullptr, 0);  // two letters: bad syntax
  EXPECT_EQ(bad.GetResultGroup(), CEmailVerify::rgNotExist);
  EXPECT_EQ(bad.GetImageIndex(), 2);
  EXPECT_EQ(bad.ResultForSorting(), 2);
  EXPECT_TRUE(bad.NotExist());
  EXPECT_EQ(bad.MaybeRechecked(), 0);
  EXPECT_STREQ(bad.GetCommentString(), bad.record.comment.load());

  CEmailVerify filtered;
  filtered.SetEmail("bob@x.test", nullptr, nullptr, 0);
  filtered.record.lderr(6);
  EXPECT_EQ(filtered.GetResultGroup(), CEmailVerify::rgOther);
  EXPECT_EQ(filtered.GetImageIndex(), 2);
  EXPECT_EQ(filtered.ResultForSorting(), 5);
  EXPECT_FALSE(filtered.NotExist());
  EXPECT_EQ(filtered.MaybeRechecked(), 0);
  EXPECT_FALSE(filtered.IsUnverified());

  // Recheck parses the line again.
  EXPECT_EQ(filtered.Recheck(), 1);
  // Recheck returns 1 here because an address is stored; the old outcome is dropped and the record
  // can be started again.
  EXPECT_EQ(filtered.IsReadyToCheck(), 1);
  EXPECT_STREQ(filtered.GetCommentString(), "");
}

// The load test expects a complete record's text to be message 481 plus its result, so 486 belongs
// to result 5: the 7 given to lderr is not itself the result.
TEST(EmailVerify, ResultStringOfEachResult) {
  CEmailVerify contact;
  contact.SetEmail("bob@x.test", nullptr, nullptr, 0);
  contact.record.lderr(7);
  char expected[100] = "";
  LoadMessage(486, expected, sizeof expected);
  EXPECT_STREQ(contact.GetResultString(), expected);
  EXPECT_EQ(contact.IsUnknown(), false);
  EXPECT_EQ(contact.Exist(), false);
}

TEST(EmailVerify, HaveLogNeedsMoreThanTwoCharacters) {
  CEmailVerify contact;
  contact.SetEmail("xy", nullptr, nullptr, 0);
  ASSERT_EQ(contact.GetObjectStatus(), Complete);
  EXPECT_EQ(contact.HaveLog(), 1);
  // Two characters and the terminator, the longest text that still counts as no log. The exchange
  // hands the old text back to the test, which must free it with delete[]; the new one stays with
  // the record, so it has to come from new[] as well.
  char* two = new char[3];
  std::memcpy(two, "ab", 3);
  delete[] contact.record.log.exchange(two);
  EXPECT_EQ(contact.HaveLog(), 0);
}

// Each setter returns the previous value, and the value is stored as given: 5 reads back as 5, not
// as 1.
TEST(EmailVerify, HostFlags) {
  CEmailVerify contact;
  EXPECT_EQ(contact.SetIncluded(0), 1);
  EXPECT_EQ(contact.SetIncluded(5), 0);
  EXPECT_EQ(contact.IsIncluded(), 5);
  EXPECT_EQ(contact.SetInvalid(1), 0);
  EXPECT_EQ(contact.SetInvalid(0), 1);
  contact.SetCounted();
  EXPECT_EQ(contact.IsCounted(), 1);
}

// The record has an address but was never started, so both calls must leave it Ready and still
// available for a later Start.
TEST(EmailVerify, StopAndLightStopDoNothingWhenNotChecking) {
  CEmailVerify contact;
  contact.SetEmail("bob@x.test", nullptr, nullptr, 0);
  contact.Stop();
  contact.LightStop();
  EXPECT_EQ(contact.GetObjectStatus(), Ready);
}

}  // namespace
