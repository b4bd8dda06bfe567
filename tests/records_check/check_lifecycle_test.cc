// The check lifecycle of CM_email, end to end against scripted DNS and SMTP
// servers on loopback: verdicts, groups, the notification protocol and the
// log, stops, the time-out on the virtual clock, resets, deletion while a
// worker runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "orblib/email.h"
#include "orblib/email_verify.h"
#include "platform/clock.h"
#include "tests/engine/check_fixture.h"

namespace check_test {
namespace {

using testing::Contains;
using testing::ElementsAreArray;
using testing::Not;

class LifecycleTest : public CheckTest {
 protected:
  // Waits until the record is no longer Checking (polling as a host does).
  bool WaitDone(CM_email& record) {
    // A record sent back to Ready does not count as complete, so that state is tested too;
    // otherwise such a check would be waited for in vain. Flag 1 also lets the poll itself time
    // the check out.
    return WaitUntil([&] { return record.IsCheckComplete(1) == 1 || record.state == Ready; });
  }
  // This is more than a read: asking for the result also lets a record release an engine that it
  // no longer needs.
  std::string Result(CM_email& record) {
    char text[CM_email::kResultTextSize];
    record.GetResultStr(text, sizeof text);
    return text;
  }
};

// Walks through the states that refuse a start. An Empty record, a Complete one and one already
// Checking are left as they are; just the Ready one gets an engine.
TEST_F(LifecycleTest, CheckEmailActsOnlyOnAReadyRecord) {
  CM_email empty;
  empty.CheckEmail();
  EXPECT_EQ(empty.state, Empty);
  EXPECT_EQ(empty.engine, nullptr);

  CM_email bad("no at sign here", 0, -1);
  ASSERT_EQ(bad.state, Complete);
  bad.CheckEmail();
  EXPECT_EQ(bad.state, Complete);
  EXPECT_EQ(bad.result, BadSyntax);

  // A DNS server that does not answer holds the check open, so the Checking state can be looked at
  // without a race against its end.
  ServeDns(scripted_dns::SilentScript());
  CM_email record("bob@x.test", 0, -1);
  record.CheckEmail();
  ASSERT_EQ(record.state, Checking);
  EXPECT_EQ(record.IsMaster(), 1);
  // The engine's address is kept to show that a second CheckEmail neither replaces nor restarts
  // the running one. A bulk start is turned down as well, with 0.
  VerifyEmail* engine = record.engine;
  record.CheckEmail();
  EXPECT_EQ(record.engine, engine);
  EXPECT_EQ(record.CheckBulkEmail(0, nullptr), 0);
  record.StopCheck(0);
  EXPECT_EQ(record.state, Ready);
  EXPECT_EQ(record.log.load(), nullptr);

  // The same through the facade: a Checking contact.
  CEmailVerify contact;
  contact.SetEmail("carol@x.test", nullptr, nullptr, 0);
  ASSERT_EQ(contact.Start(), 1);
  ASSERT_EQ(contact.IsChecking(), 1);
  EXPECT_EQ(contact.GetImageIndex(), 4);
  EXPECT_EQ(contact.GetResultGroup(), CEmailVerify::rgUnverified);
  // A running check is grouped with the unverified contacts and sorts at 0, below the finished
  // verdicts tested further down, which sort from 3 to 6.
  EXPECT_EQ(contact.ResultForSorting(), 0);
  EXPECT_TRUE(contact.IsUnverified());
  EXPECT_EQ(contact.Start(), 0);
  EXPECT_EQ(contact.Recheck(), 0);
  // During a check the texts are empty strings, not null, so a host can show them without a test.
  EXPECT_STREQ(contact.GetResultString(), "");
  EXPECT_STREQ(contact.GetCommentString(), "");
  contact.Stop();
  EXPECT_EQ(contact.IsReadyToCheck(), 1);
}

// Follows one address through DNS, connection and dialogue, and then shows which data outlive the
// engine.
TEST_F(LifecycleTest, AnExistingAddressAndItsLogInOrder) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"bob@x.test", "250 2.1.5 Ok"}});
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("Bob <bob@x.test>", "Bob", "id", 1), 1);
  ASSERT_EQ(contact.Start(), 1);
  EXPECT_EQ(contact.IsChecking(), 1);
  EXPECT_EQ(contact.GetImageIndex(), 4);
  ASSERT_TRUE(WaitUntil([&] { return contact.IsComplete() == 1; }));

  // The server's address with its quoted answer to RCPT serves twice: as the comment, and as the
  // last line of the log. It comes after RSET and QUIT there, although the answer itself arrived
  // before them.
  const std::string final_reply = "127.0.0.1 \"250 2.1.5 Ok\"";
  std::vector<std::string> expected = {
      Message(91),
      Formatted(96, settings.PrimaryDNS),
      Message(92),
      Message(93),
      Formatted(465, 1) + " (127.0.0.1 [10])",
      Formatted(461, "127.0.0.1"),
      Message(61),
      Message(62),
      "220 mx.sim.test ESMTP ready",
      "HELO client.test",
      "250 mx.sim.test",
      "MAIL FROM:<verifier@client.test>",
      "250 2.1.0 Ok",
      "RCPT TO:<bob@x.test>",
      "250 2.1.5 Ok",
      "RSET",
      "250 2.0.0 Ok",
      "QUIT",
      final_reply,
  };
  // The matcher demands the same lines in the same order and number, so an additional or missing
  // log line fails the test.
  EXPECT_THAT(LogLines(contact.GetLogString()), ElementsAreArray(expected));
  EXPECT_STREQ(contact.GetCommentString(), final_reply.c_str());
  EXPECT_EQ(contact.record.check_done, 1);
  EXPECT_TRUE(contact.Exist());
  EXPECT_EQ(contact.GetResultGroup(), CEmailVerify::rgExist);
  // Reading the state, the log and the comment has not released the engine. This has to be looked
  // at before GetResultString, which does release it.
  EXPECT_NE(contact.record.engine, nullptr);
  EXPECT_STREQ(contact.GetResultString(), Message(481).c_str());
  // Reading the result frees the finished engine and its slot table.
  EXPECT_EQ(contact.record.engine, nullptr);
  EXPECT_EQ(contact.record.slots, nullptr);
  EXPECT_EQ(contact.record.slot_count, 0);
  // The log belongs to the record and is still there once the engine is gone.
  EXPECT_EQ(contact.HaveLog(), 1);
}

// One row of the verdict table: what the servers answer, then what the contact must show for it.
// In the two rows with a DNS error the mailbox would answer "250 Ok", so a verdict other than
// Exist can come from DNS alone.
struct VerdictCase {
  const char* name;
  int dns_rcode;           // 0: MX 127.0.0.1
  const char* rcpt_reply;  // for bob@x.test
  int32_t result;
  // Group, image and sort key are separate views of the result. Both NotExist results share a
  // group and image 2 but sort apart, at 3 for DNS and 4 for SMTP.
  CEmailVerify::ResultGroup group;
  int image;
  int sort_key;
};

// What a failure shows of the case.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class VerdictTest : public LifecycleTest, public testing::WithParamInterface<VerdictCase> {};

TEST_P(VerdictTest, ResultAndPresentation) {
  const VerdictCase& c = GetParam();
  // Zero means that DNS works and leads to the local SMTP server. Another value is sent back as
  // the DNS response code.
  if (c.dns_rcode == 0) {
    ServeMx({{10, "127.0.0.1"}});
  } else {
    ServeDns(scripted_dns::RcodeScript(c.dns_rcode));
  }
  ServeMailboxes({{"bob@x.test", c.rcpt_reply}});
  CEmailVerify contact;
  contact.SetEmail("bob@x.test", nullptr, nullptr, 0);
  contact.Start();
  ASSERT_TRUE(WaitUntil([&] { return contact.IsComplete() == 1; }));
  EXPECT_EQ(contact.GetObjectResult(), c.result);
  EXPECT_EQ(contact.GetResultGroup(), c.group);
  EXPECT_EQ(contact.GetImageIndex(), c.image);
  EXPECT_EQ(contact.ResultForSorting(), c.sort_key);
  EXPECT_EQ(contact.MaybeRechecked(), 1);
  // The text id is 481 plus the numeric result, so a change in the order of the results would
  // shift the texts.
  EXPECT_STREQ(contact.GetResultString(), Message(481 + static_cast<uint32_t>(c.result)).c_str());
  EXPECT_EQ(contact.record.engine, nullptr);  // reading the result released it
  EXPECT_EQ(contact.record.slots, nullptr);
  // The comment is the last line of the log.
  std::vector<std::string> lines = LogLines(contact.GetLogString());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), contact.GetCommentString());
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, VerdictTest,
    testing::Values(
        VerdictCase{"NotExistSmtp", 0, "550 5.1.1 No such user", NotExistSmtp,
                    CEmailVerify::rgNotExist, 2, 4},
        VerdictCase{"Undetermined", 0, "451 4.3.0 Try again", Unknown, CEmailVerify::rgUnknown, 3,
                    6},
        VerdictCase{"NotExistDns", 3, "250 Ok", NotExistDns, CEmailVerify::rgNotExist, 2, 3},
        VerdictCase{"DnsServerFailure", 2, "250 Ok", Unknown, CEmailVerify::rgUnknown, 3, 6}),
    [](const testing::TestParamInfo<VerdictCase>& p) { return std::string(p.param.name); });

// One check with three recipients, where the middle one is refused. The refusal must neither end
// the session nor colour the verdicts of its neighbours.
TEST_F(LifecycleTest, GroupAnsweredOneZeroOne) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok a"}, {"b@x.test", "550 No b"}, {"c@x.test", "250 Ok c"}});
  CM_email a("a@x.test", 0, -1), b("b@x.test", 0, -1), c("c@x.test", 0, -1);
  CM_email* members[] = {&b, &c};
  // The return value counts the members that joined, without the master: 2 here. The slot table
  // includes the master and so has 3 entries.
  ASSERT_EQ(a.CheckBulkEmail(2, members), 2);
  EXPECT_EQ(a.slot_count, 3);
  EXPECT_EQ(b.state, Checking);
  EXPECT_EQ(b.IsMaster(), 0);
  EXPECT_EQ(b.master.load(), &a);
  // Waiting for the master is enough, because the members have their verdicts by the time it is
  // done.
  ASSERT_TRUE(WaitDone(a));

  EXPECT_EQ(a.result, Exist);
  EXPECT_EQ(b.state, Complete);
  EXPECT_EQ(b.result, NotExistSmtp);
  EXPECT_EQ(c.result, Exist);
  EXPECT_STREQ(b.comment.load(), "127.0.0.1 \"550 No b\"");
  EXPECT_EQ(b.check_done, 1);
  // A member's log has the lines of the shared session, such as MAIL FROM, but of the RCPT
  // commands just its own. It ends with its own comment.
  std::vector<std::string> b_log = LogLines(b.log.load());
  EXPECT_THAT(b_log, Contains("RCPT TO:<b@x.test>"));
  EXPECT_THAT(b_log, Not(Contains("RCPT TO:<a@x.test>")));
  EXPECT_THAT(b_log, Contains("MAIL FROM:<verifier@client.test>"));
  EXPECT_EQ(b_log.back(), "127.0.0.1 \"550 No b\"");
  EXPECT_THAT(LogLines(a.log.load()), Not(Contains("RCPT TO:<c@x.test>")));
  // The three addresses went through a single connection, which is the point of checking them as a
  // group.
  EXPECT_EQ(smtp.connections(), 1);
}

TEST_F(LifecycleTest, RecordsRegroupedInEitherOrder) {
  // A master of B, then B master of A: the final notifications of the two
  // checks touch the same two records in opposite orders.
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok a"}, {"b@x.test", "250 Ok b"}});
  CM_email a("a@x.test", 0, -1), b("b@x.test", 0, -1);
  CM_email* just_b[] = {&b};
  ASSERT_EQ(a.CheckBulkEmail(1, just_b), 1);
  ASSERT_TRUE(WaitDone(a));
  ASSERT_EQ(b.result, Exist);
  // Both records are Complete after the first check. They have to be made Ready again, since a
  // group accepts no others.
  a.MarkAsUnchecked();
  b.MarkAsUnchecked();
  CM_email* just_a[] = {&a};
  ASSERT_EQ(b.CheckBulkEmail(1, just_a), 1);
  ASSERT_TRUE(WaitDone(b));
  EXPECT_EQ(a.result, Exist);
  EXPECT_EQ(b.result, Exist);
  // And a stop in each order.
  a.MarkAsUnchecked();
  b.MarkAsUnchecked();
  settings.PrimaryDNS[0] = '\0';
  ServeDns(scripted_dns::SilentScript());
  ASSERT_EQ(a.CheckBulkEmail(1, just_b), 1);
  // Stopping the master also frees its member before the call returns, so b can lead a group of
  // its own on the next line without a wait.
  a.StopCheck(0);
  ASSERT_EQ(b.CheckBulkEmail(1, just_a), 1);
  b.StopCheck(0);
  EXPECT_EQ(a.state, Ready);
  EXPECT_EQ(b.state, Ready);
}

TEST_F(LifecycleTest, MembersNotAskedGoBackToReady) {
  ServeMx({{10, "127.0.0.1"}});
  // The script answers one RCPT and closes the connection, so the second address gets no reply and
  // no verdict can be given for it.
  ServeSmtp(SessionOpened()
                .Then(sim::smtp::ExpectCommand("RCPT TO:"))
                .Send(sim::smtp::Line("250 Ok a"))
                .Close());
  CM_email a("a@x.test", 0, -1), b("b@x.test", 0, 7);
  CM_email* members[] = {&b};
  ASSERT_EQ(a.CheckBulkEmail(1, members), 1);
  ASSERT_TRUE(WaitDone(a));
  EXPECT_EQ(a.result, Exist);
  // The unasked member looks as it did before the check: no master, log, comment or verdict, but
  // with its address and line number, so that it can be checked again.
  EXPECT_EQ(b.state, Ready);
  EXPECT_EQ(b.result, Unknown);
  EXPECT_EQ(b.master.load(), nullptr);
  EXPECT_EQ(b.log.load(), nullptr);
  EXPECT_EQ(b.comment.load(), nullptr);
  EXPECT_STREQ(b.email, "b@x.test");
  EXPECT_EQ(b.line_no, 7);
  EXPECT_EQ(b.check_done, 0);
}

TEST_F(LifecycleTest, GroupInvitationStopsAtTheFirstRecordThatCannotJoin) {
  ServeDns(scripted_dns::SilentScript());
  CM_email master("m@x.test", 0, -1);
  CM_email one("one@x.test", 0, -1), two("two@x.test", 0, -1), done("done@x.test", 0, -1),
      four("four@x.test", 0, -1), five("five@x.test", 0, -1);
  done.lderr(CM_email::kDuplicated);  // filtered by the host: Complete
  ASSERT_EQ(done.state, Complete);
  CM_email* list[] = {&one, &two, &done, &four, &five};
  // The list is taken in order and the third record is already Complete. The first two join, and
  // `four` stays out although it is Ready and could have joined.
  EXPECT_EQ(master.CheckBulkEmail(5, list), 2);
  EXPECT_EQ(master.slot_count, 3);
  EXPECT_EQ(four.state, Ready);

  // The hard stop with flag 0: everyone back to Ready, the master without
  // log and comment.
  ASSERT_TRUE(dns->WaitForQueries(1, std::chrono::milliseconds(5000)));
  // The log has to exist before the stop. Otherwise finding it null afterwards would not show that
  // StopCheck(0) removed it.
  ASSERT_NE(master.log.load(), nullptr);
  master.StopCheck(0);
  EXPECT_EQ(master.state, Ready);
  EXPECT_EQ(master.log.load(), nullptr);
  EXPECT_EQ(master.comment.load(), nullptr);
  EXPECT_EQ(one.state, Ready);
  EXPECT_EQ(two.state, Ready);
  EXPECT_EQ(one.log.load(), nullptr);

  // A late notification is ignored.
  master.notify(0, "late line");
  EXPECT_EQ(master.log.load(), nullptr);
}

TEST_F(LifecycleTest, FilteringAMasterDuringItsCheckStopsTheGroup) {
  // lderr during a check completes the record behind its engine's back; the
  // next host call stops the engine (without waiting for its lock under the
  // record's) and sends the group back.
  ServeDns(scripted_dns::SilentScript());
  CM_email master("m@x.test", 0, -1), member("n@x.test", 0, -1);
  CM_email* list[] = {&member};
  ASSERT_EQ(master.CheckBulkEmail(1, list), 1);
  ASSERT_TRUE(dns->WaitForQueries(1, std::chrono::milliseconds(5000)));
  // The code puts the master in Complete while its engine is still at work, so for a moment state
  // and engine disagree.
  master.lderr(6);
  EXPECT_EQ(master.state, Complete);
  // Asking for the result is the host call that settles this. Only after it are the engine gone
  // and the member back at Ready, so the order of these checks matters.
  EXPECT_EQ(Result(master), Message(486));
  EXPECT_EQ(master.engine, nullptr);
  EXPECT_EQ(member.state, Ready);
}

TEST_F(LifecycleTest, BulkListsThatCannotFormAGroupAreRefused) {
  // Each list would have cut the group short (a null entry, the master) or
  // asked a member at another domain's exchangers: refused, nothing changed.
  ServeDns(scripted_dns::SilentScript());
  CM_email master("m@x.test", 0, -1);
  // `two` spells the same domain in other letters and has to be accepted, while `other` really has
  // a different one.
  CM_email one("one@x.test", 0, -1), two("two@X.Test", 0, -1), other("o@y.test", 0, -1);
  struct {
    const char* what;
    std::vector<CM_email*> list;
  } cases[] = {
      {"null first", {nullptr, &one}},
      {"null after a member", {&one, nullptr, &two}},
      {"the master itself", {&one, &master}},
      {"another domain", {&one, &two, &other}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(master.CheckBulkEmail(static_cast<int>(c.list.size()), c.list.data()), CM_email::kBulkRefused)
        << c.what;
    // Nothing may be left half done: no engine made and no member claimed, not even those listed
    // before the bad entry. The loop relies on this, since it uses the same records for the next
    // list.
    EXPECT_EQ(master.state, Ready) << c.what;
    EXPECT_EQ(master.engine, nullptr) << c.what;
    for (CM_email* member : {&one, &two, &other}) EXPECT_EQ(member->state, Ready) << c.what;
  }
  // The facade refuses the same lists.
  CEmailVerify contact;
  contact.SetEmail("c@x.test", nullptr, nullptr, 0);
  // The facade takes its list as untyped pointers, which have to come from GetCMEmailPtr and not
  // from the address of the contact.
  void* with_self[] = {contact.GetCMEmailPtr()};
  EXPECT_EQ(contact.CheckBulkEmail(1, with_self), CM_email::kBulkRefused);
  void* with_null[] = {nullptr};
  EXPECT_EQ(contact.CheckBulkEmail(1, with_null), CM_email::kBulkRefused);
  EXPECT_EQ(contact.IsReadyToCheck(), 1);

  // The domain compares without case; a sound list still starts.
  CM_email* good[] = {&one, &two};
  // This has to stand before the sound list is started, because that check sends queries of its
  // own.
  EXPECT_TRUE(dns->queries().empty());  // no refused list asked anything
  EXPECT_EQ(master.CheckBulkEmail(2, good), 2);
  EXPECT_EQ(master.state, Checking);
  EXPECT_EQ(two.state, Checking);
  master.StopCheck(0);
  EXPECT_EQ(master.state, Ready);
  EXPECT_EQ(two.state, Ready);
}

TEST_F(LifecycleTest, AStartWithoutAThreadCompletesWithMessage475) {
  CEmailVerify contact;
  contact.SetEmail("bob@x.test", nullptr, nullptr, 0);
  // Arms one failing thread start. The first part of the test uses it up, so it is armed again for
  // the group below and set to 0 at the end for the tests that follow.
  VerifyEmail::FailThreadStartsForTesting(1);
  EXPECT_EQ(contact.Start(), 1);  // 1 even though the start failed
  // No wait is needed: without a worker the record is completed inside Start itself. Comment and
  // log then hold just message 475.
  EXPECT_EQ(contact.GetObjectStatus(), Complete);
  EXPECT_EQ(contact.GetObjectResult(), Unknown);
  EXPECT_EQ(contact.record.check_done, 1);
  EXPECT_EQ(std::string(contact.GetCommentString()), Message(475));
  EXPECT_EQ(std::string(contact.GetLogString()), Message(475));
  EXPECT_EQ(contact.record.engine, nullptr);
  EXPECT_EQ(contact.record.slots, nullptr);

  // A group whose start fails: the master completes, the members go back.
  CM_email master("m@x.test", 0, -1), one("one@x.test", 0, -1), two("two@x.test", 0, -1);
  CM_email* list[] = {&one, &two};
  VerifyEmail::FailThreadStartsForTesting(1);
  // 0 means that no member was taken along. It does not mean that nothing happened, because the
  // master is Complete now and has to be marked as unchecked before another try.
  EXPECT_EQ(master.CheckBulkEmail(2, list), 0);
  EXPECT_EQ(master.state, Complete);
  EXPECT_EQ(master.result, Unknown);
  EXPECT_STREQ(master.comment.load(), Message(475).c_str());
  // The members had already been invited when the start failed. They must be released with their
  // master pointer cleared, or they could not join another group.
  EXPECT_EQ(one.state, Ready);
  EXPECT_EQ(two.state, Ready);
  EXPECT_EQ(one.master.load(), nullptr);
  VerifyEmail::FailThreadStartsForTesting(0);
}

TEST_F(LifecycleTest, FacadeBulkWithCountZeroChecksAlone) {
  ServeDns(scripted_dns::SilentScript());
  CEmailVerify contact;
  contact.SetEmail("bob@x.test", nullptr, nullptr, 0);
  // The 1 is not a count of members here, since the list is empty. It reports that the contact's
  // own check was started.
  EXPECT_EQ(contact.CheckBulkEmail(0, nullptr), 1);
  EXPECT_EQ(contact.IsChecking(), 1);
  EXPECT_EQ(contact.GetResultGroup(), CEmailVerify::rgUnverified);
  EXPECT_EQ(contact.Start(), 0);
  contact.Stop();
  EXPECT_EQ(contact.IsReadyToCheck(), 1);
}

TEST_F(LifecycleTest, LogsOffInAGroupKeepsCommentsOnly) {
  // In a group the setting silences both logs even though neither record has a line number. A
  // record checked alone is treated differently, as the next test shows.
  settings.LogsOff = 1;
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok a"}, {"b@x.test", "250 Ok b"}});
  CM_email a("a@x.test", 0, -1), b("b@x.test", 0, -1);
  CM_email* members[] = {&b};
  ASSERT_EQ(a.CheckBulkEmail(1, members), 1);
  ASSERT_TRUE(WaitDone(a));
  EXPECT_EQ(a.log.load(), nullptr);
  EXPECT_EQ(b.log.load(), nullptr);
  EXPECT_STREQ(a.comment.load(), "127.0.0.1 \"250 Ok a\"");
  EXPECT_STREQ(b.comment.load(), "127.0.0.1 \"250 Ok b\"");
}

TEST_F(LifecycleTest, LogsOffAppliesAloneOnlyToRecordsWithALineNumber) {
  settings.LogsOff = 1;
  ServeDns(scripted_dns::RcodeScript(3));
  // The two records differ in the line number: -1 for none, and 4. With logs switched off, the
  // first keeps its log and the second goes without, but the verdict is reached either way.
  CM_email unnumbered("a@x.test", 0, -1), numbered("b@x.test", 0, 4);
  unnumbered.CheckEmail();
  numbered.CheckEmail();
  ASSERT_TRUE(WaitDone(unnumbered));
  ASSERT_TRUE(WaitDone(numbered));
  EXPECT_NE(unnumbered.log.load(), nullptr);
  EXPECT_EQ(numbered.log.load(), nullptr);
  EXPECT_EQ(numbered.result, NotExistDns);
}

TEST_F(LifecycleTest, SoftStopThenHardStopReturnsToReady) {
  ServeDns(scripted_dns::SilentScript());
  CM_email record("bob@x.test", 0, -1);
  record.CheckEmail();
  ASSERT_TRUE(dns->WaitForQueries(1, std::chrono::milliseconds(5000)));
  // The soft stop just asks the worker to end and returns at once. The record stays Checking, even
  // after IsNotStoped has dropped to 0.
  record.LightStopCheck();
  EXPECT_EQ(record.state, Checking);
  ASSERT_TRUE(WaitUntil([&] { return record.IsNotStoped() == 0; }));
  EXPECT_EQ(record.state, Checking);
  // It takes the hard stop to bring the record back to Ready, also when the worker has already
  // obeyed the soft one.
  record.StopCheck(0);
  EXPECT_EQ(record.state, Ready);
  EXPECT_EQ(record.IsNotStoped(), 0);
}

// A check that never ends by itself: the relay greets no one.
// The record's own time-out; the session's step limits are set past every
// wait of these tests, so that only the record ends a silent check.
class TimeoutTest : public LifecycleTest {
 protected:
  // The base class has to be set up first, since this override takes its place. The longer step
  // limits are then applied on top of what it has prepared.
  void SetUp() override {
    LifecycleTest::SetUp();
    SetSmtpTimeouts(kLongestStepMs, kLongestStepMs, kLongestStepMs);
  }
  // One hour in milliseconds, far beyond the one or three minutes that these tests set as the
  // record's own limit.
  static constexpr int kLongestStepMs = 3600000;
  // The record must be passed in Empty, because SetEmail ignores others. Tests create their
  // virtual clock before this call, so that the start time is taken from it.
  void StartSilent(CM_email& record) {
    ServeMx({{10, "127.0.0.1"}});
    ServeSmtp(sim::Script().Silent());
    ASSERT_EQ(record.state, Empty);
    record.SetEmail("bob@x.test", 0, -1);
    ASSERT_EQ(record.state, Ready);
    record.CheckEmail();
    ASSERT_EQ(record.state, Checking);
    // Returns once the worker has connected, so that a clock moved by the test finds the check
    // waiting in the SMTP session.
    ASSERT_TRUE(smtp.WaitForConnections(1));
  }
};

TEST_F(TimeoutTest, TimesOutOnlyPastTheLimit) {
  // The setting is in minutes: 3 gives 3 * 60000 = 180000 ms. At exactly that age the check still
  // runs, and one millisecond more ends it.
  settings.Timeout = 3;
  platform::VirtualClock clock(1000);
  CM_email record;
  StartSilent(record);
  clock.Advance(180000);
  EXPECT_EQ(record.IsCheckComplete(1), 0);
  EXPECT_EQ(record.IsCheckComplete(0), 0);
  clock.Advance(1);
  // With flag 0 the call just reports. The overdue check goes on until somebody asks with flag 1.
  EXPECT_EQ(record.IsCheckComplete(0), 0);  // the flag decides
  EXPECT_EQ(record.IsCheckComplete(1), 1);
  EXPECT_EQ(record.result, Unknown);
  // The time-out leaves two different texts: message 476 as the comment and message 477 as the
  // last line of the log.
  EXPECT_STREQ(record.comment.load(), Message(476).c_str());
  std::string log = record.log.load();
  std::string tail = Message(477) + "\r\n";
  ASSERT_GE(log.size(), tail.size());
  EXPECT_EQ(log.substr(log.size() - tail.size()), tail);
  EXPECT_EQ(record.check_done, 1);
}

TEST_F(TimeoutTest, TheWrapOfTheTickCounterIsHarmless) {
  settings.Timeout = 1;
  // The counter starts 10000 ms before it returns to zero. After 5000 + 30000 ms it reads 25000,
  // less than at the start, yet the age must come out as 35000 and stay below the limit of 60000.
  platform::VirtualClock clock(0xFFFFFFFFu - 9999u);  // 10 s before the wrap
  CM_email record;
  StartSilent(record);
  clock.Advance(5000);
  EXPECT_EQ(record.IsCheckComplete(1), 0);
  clock.Advance(30000);  // past the wrap
  EXPECT_EQ(record.IsCheckComplete(1), 0);
  clock.Advance(25001);  // 60001 ms after the start
  EXPECT_EQ(record.IsCheckComplete(1), 1);
}

TEST_F(TimeoutTest, TimeoutZeroNeverStopsACheck) {
  settings.Timeout = 0;
  platform::VirtualClock clock(0);
  CM_email record;
  StartSilent(record);
  // Stops one second short of the SMTP step limit of an hour. If the check ended here, it could be
  // due just to the record's own limit, which 0 switches off.
  clock.Advance(kLongestStepMs - 1000);
  EXPECT_EQ(record.IsCheckComplete(1), 0);
  EXPECT_EQ(record.state, Checking);
  record.StopCheck(0);
}

TEST_F(TimeoutTest, AGroupTimedOutSendsItsMembersBack) {
  settings.Timeout = 1;
  platform::VirtualClock clock(0);
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script().Silent());
  const std::string relay = "@x.test";
  CM_email master(("a" + relay).c_str(), 0, -1), member(("b" + relay).c_str(), 0, -1);
  CM_email* list[] = {&member};
  ASSERT_EQ(master.CheckBulkEmail(1, list), 1);
  ASSERT_TRUE(smtp.WaitForConnections(1));
  clock.Advance(60001);
  // The member is asked first, while the group is overdue but still running. Had it been asked
  // after the master, it would already be Ready and the test would show nothing.
  EXPECT_EQ(member.IsCheckComplete(1), 0);  // only the master times out
  EXPECT_EQ(master.IsCheckComplete(1), 1);
  EXPECT_EQ(member.state, Ready);
}

TEST_F(LifecycleTest, MarkAsUncheckedKeepsFormAndLineNumber) {
  ServeDns(scripted_dns::RcodeScript(3));
  CM_email record("Bob,bob@x.test,x", 1, 12);
  ASSERT_EQ(record.state, Ready);
  // The buffer is filled beforehand to show that a record without a verdict writes an empty string
  // and does not leave the caller's text in place.
  char text[CM_email::kResultTextSize] = "junk";
  record.GetResultStr(text, sizeof text);
  EXPECT_STREQ(text, "");
  record.CheckEmail();
  ASSERT_TRUE(WaitDone(record));
  ASSERT_EQ(record.result, NotExistDns);
  ASSERT_NE(record.log.load(), nullptr);
  // Verdict, texts and engine go, while the address found by the parser, the CSV form and the line
  // number stay, so the record can be checked again without being given its line anew.
  record.MarkAsUnchecked();
  EXPECT_EQ(record.state, Ready);
  EXPECT_EQ(record.line_no, 12);
  EXPECT_EQ(record.csv_form, 1);
  EXPECT_EQ(record.log.load(), nullptr);
  EXPECT_EQ(record.comment.load(), nullptr);
  EXPECT_EQ(record.engine, nullptr);
  EXPECT_STREQ(record.email, "bob@x.test");
}

TEST_F(LifecycleTest, RecordsDeletedWhileTheirWorkerRuns) {
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script().Silent());
  const std::string relay = "@x.test";
  // A master deleted in the middle of its check; its member goes back.
  auto master = std::make_unique<CEmailVerify>();
  CEmailVerify member;
  master->SetEmail(("a" + relay).c_str(), nullptr, nullptr, 0);
  member.SetEmail(("b" + relay).c_str(), nullptr, nullptr, 0);
  void* list[] = {member.GetCMEmailPtr()};
  ASSERT_EQ(master->CheckBulkEmail(1, list), 1);
  ASSERT_TRUE(smtp.WaitForConnections(1));
  // The destructor itself ends the check and releases the member, whose state is tested on the
  // next line without a wait.
  master.reset();
  EXPECT_EQ(member.GetObjectStatus(), Ready);

  // A member deleted in the middle: the group is stopped first.
  CEmailVerify second_master;
  auto second_member = std::make_unique<CEmailVerify>();
  second_master.SetEmail(("c" + relay).c_str(), nullptr, nullptr, 0);
  second_member->SetEmail(("d" + relay).c_str(), nullptr, nullptr, 0);
  void* list2[] = {second_member->GetCMEmailPtr()};
  ASSERT_EQ(second_master.CheckBulkEmail(1, list2), 1);
  // The server counts connections since it was started, and the first master made one, so the
  // second check brings the total to 2.
  ASSERT_TRUE(smtp.WaitForConnections(2));
  // The member goes while the master's check still refers to it. The whole group is therefore
  // stopped, and the master returns to Ready without a verdict.
  second_member.reset();
  EXPECT_EQ(second_master.GetObjectStatus(), Ready);
  // TearDown waits until both workers have left and freed their engines.
}

TEST_F(LifecycleTest, ResultStringsArePerThread) {
  CEmailVerify bad, filtered;
  // One record is refused by the parser and the other filtered by code 6, so both have a fixed
  // text at once and no server is needed.
  bad.SetEmail("xy", nullptr, nullptr, 0);
  filtered.SetEmail("a@b.test", nullptr, nullptr, 0);
  filtered.record.lderr(6);
  const std::string bad_text = Message(482), filtered_text = Message(486);
  auto reader = [](CEmailVerify* contact, std::string expected, int* wrong) {
    for (int i = 0; i < 2000; ++i) {
      const char* text = contact->GetResultString();
      // Compares the characters, not the pointers. If the two threads shared one buffer, a reader
      // would sooner or later find the other record's text in it.
      if (expected != text) ++*wrong;
    }
  };
  // Each thread has a counter of its own, and both are read after the joins, so the counting needs
  // no lock.
  int wrong_a = 0, wrong_b = 0;
  std::thread a(reader, &bad, bad_text, &wrong_a);
  std::thread b(reader, &filtered, filtered_text, &wrong_b);
  a.join();
  b.join();
  EXPECT_EQ(wrong_a, 0);
  EXPECT_EQ(wrong_b, 0);
  // On one thread, each call overwrites the text of the one before.
  const char* first = bad.GetResultString();
  const char* second = filtered.GetResultString();
  // Here the addresses are compared: both calls return the same buffer of this thread. A caller
  // who needs the first text later has to copy it before asking for the second.
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::string(first), filtered_text);
}

}  // namespace
}  // namespace check_test
