// The extended dialogue against scripted servers: EHLO and its fall-back to
// HELO, the pipelined group (one write, replies split and joined anywhere),
// and servers that list PIPELINING and then break it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "smtp/extended_dialogue.h"
#include "smtp/reply_stream.h"
#include "tests/smtp/smtp_fixture.h"

namespace {

using sim::Script;
using sim::smtp::EhloReply;
using sim::smtp::ExpectCommand;
using sim::smtp::Line;
using sim::smtp::MailServer;
using sim::smtp::MailServerOptions;
using sim::smtp::ServeDialogue;
using sim::smtp::WaitClientClose;
using smtp_test::Message;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

const std::string kPipeliningEhlo = EhloReply({"PIPELINING", "SIZE 10240000", "8BITMIME"});

// What one group gave: the session's result, then one result and comment
// per address, and the log.
struct GroupOutcome {
  int start = -9;
  bool pipelined = false;  // the session sent the group in one write
  std::vector<int> results;
  std::vector<std::string> comments;
  std::vector<std::string> log;
};

class SmtpPipeliningTest : public smtp_test::SmtpTest {
 protected:
  void SetUp() override {
    SmtpTest::SetUp();
    SetExtendedSmtpDialogue(1);
    smtp_extended::ForgetDistrustForTesting();
    client.pipeline_wait_ms = 300;
  }
  void TearDown() override {
    SetExtendedSmtpDialogue(0);
    smtp_extended::ForgetDistrustForTesting();
    SmtpTest::TearDown();
  }

  // One group through `c` as the driver runs it: plan, start, one question
  // per address (log code i + 1), end.
  static GroupOutcome RunGroup(SMTPClient& c, smtp_test::LogSink& sink,
                               const std::vector<const char*>& addresses,
                               const char* sender = "verifier@client.test") {
    GroupOutcome out;
    char text[620] = "";
    c.PlanGroup(addresses.data(), static_cast<int>(addresses.size()));
    out.start = c.StartSession(sender, "client.test", text, sizeof text);
    out.pipelined = c.pipelining();
    if (out.start == 0) {
      for (size_t i = 0; i < addresses.size(); ++i) {
        int r = c.CheckMailbox(addresses[i], text, sizeof text, static_cast<int32_t>(i + 1));
        out.results.push_back(r);
        out.comments.push_back(text);
        if (r == -1) break;
      }
      if (out.results.back() != -1) c.EndSession();
    } else {
      out.comments.push_back(text);
    }
    out.log = sink.lines();
    return out;
  }
  GroupOutcome Run(const std::vector<const char*>& addresses) {
    return RunGroup(client, log, addresses);
  }
};

// The log without the greeting exchange, which alone differs between HELO
// and EHLO.
std::vector<std::string> WithoutGreeting(std::vector<std::string> lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("HELO ", 0) == 0 || l.rfind("EHLO ", 0) == 0 || l.rfind("250-mx.sim.test", 0) == 0 ||
        l == "250 mx.sim.test")
      continue;
    out.push_back(l);
  }
  return out;
}

struct SameAsClassicCase {
  const char* name;
  MailServerOptions server;
};

void PrintTo(const SameAsClassicCase& c, std::ostream* os) { *os << c.name; }

class SmtpPipelinedMappingTest : public SmtpPipeliningTest,
                                 public testing::WithParamInterface<SameAsClassicCase> {};

// Every kind of reply, asked in one group, gives the result, comment and log
// lines that the classic dialogue gives against the same server.
TEST_P(SmtpPipelinedMappingTest, GivesWhatTheClassicDialogueGives) {
  MailServerOptions options = GetParam().server;
  options.ehlo_reply = kPipeliningEhlo;
  const std::vector<const char*> group = {"ok@x.test", "gone@x.test", "full@x.test",
                                          "grey@x.test", "listed@x.test", "alice@[127.0.0.1]"};
  sim::TcpScriptServer classic_server;
  classic_server.AddScript(MailServer(options));
  ASSERT_TRUE(classic_server.Start());
  SMTPClient classic;
  smtp_test::LogSink classic_log;
  classic.SetTarget(classic_server.spec().c_str(), &smtp_test::LogSink::Callback, &classic_log);
  SetExtendedSmtpDialogue(0);
  const GroupOutcome expected = RunGroup(classic, classic_log, group);
  SetExtendedSmtpDialogue(1);

  Serve(MailServer(options));
  const GroupOutcome got = Run(group);
  EXPECT_EQ(got.pipelined, got.start == 0);
  EXPECT_EQ(got.start, expected.start);
  EXPECT_EQ(got.results, expected.results);
  EXPECT_EQ(got.comments, expected.comments);
  EXPECT_EQ(WithoutGreeting(got.log), WithoutGreeting(expected.log));
  EXPECT_THAT(got.log, testing::Contains("EHLO client.test"));
  EXPECT_THAT(server.failures(), IsEmpty());
}

const std::map<std::string, std::string> kMailboxes = {
    {"ok@x.test", "250 2.1.5 Ok"},
    {"gone@x.test", "550 5.1.1 <gone@x.test>: Recipient address rejected: User unknown"},
    {"full@x.test", "552 5.2.2 <full@x.test>: Mailbox full, over quota"},
    {"grey@x.test", "450 4.2.0 <grey@x.test>: Greylisted"},
    {"listed@x.test", "554 5.7.1 blocked, see spamcop.net"},
    {"alice", "250-2.1.5 first line\r\n250 2.1.5 Ok"}};

INSTANTIATE_TEST_SUITE_P(
    Servers, SmtpPipelinedMappingTest,
    testing::Values(
        SameAsClassicCase{"EveryKindOfReply", {.mailboxes = kMailboxes}},
        SameAsClassicCase{"RepliesByteByByte", {.mailboxes = kMailboxes, .bytewise = true}},
        SameAsClassicCase{"MailFromRefused", {.mail_reply = "553 5.7.1 sender refused"}},
        SameAsClassicCase{"MailFromBlockListed",
                          {.mail_reply = "250 ok but zen.spamhaus.org lists you"}},
        SameAsClassicCase{"RsetRefused", {.mailboxes = kMailboxes, .rset_reply = "502 no"}}),
    [](const testing::TestParamInfo<SameAsClassicCase>& param_info) { return param_info.param.name; });

TEST_F(SmtpPipeliningTest, GroupGoesInOneWriteAfterEhlo) {
  // The server takes the whole group in one read: every command line is
  // there before any reply was sent.
  Serve(Script()
            .Send(Line("220 mx.sim.test"))
            .Then(ExpectCommand("EHLO client.test"))
            .Send(Line(kPipeliningEhlo))
            .Then([](sim::ScriptConn& c) {
              std::string all;
              while (all.size() < 72 && c.ReadSome(&all)) c.vars["group"] += all;
              return true;
            })
            .Send("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n550 5.1.1 unknown\r\n")
            .ExpectLine("RSET")
            .Send(Line("250 2.0.0 Ok"))
            .ExpectLine("QUIT")
            .Close());
  const GroupOutcome got = Run({"a@x.test", "b@x.test"});
  EXPECT_EQ(got.start, 0);
  EXPECT_THAT(got.results, ElementsAre(1, 0));
  EXPECT_TRUE(server.WaitForFinished(1));
  EXPECT_EQ(server.vars(0)["group"],
            "MAIL FROM:<verifier@client.test>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n");
  EXPECT_THAT(got.log, ElementsAre("Connecting to SMTP server...", "Connected with SMTP-server",
                                   "220 mx.sim.test", "EHLO client.test", kPipeliningEhlo,
                                   "MAIL FROM:<verifier@client.test>", "250 2.1.0 Ok",
                                   "RCPT TO:<a@x.test>", "250 2.1.5 Ok", "RCPT TO:<b@x.test>",
                                   "550 5.1.1 unknown", "RSET", "250 2.0.0 Ok", "QUIT"));
  EXPECT_THAT(log.codes(), ElementsAre(0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 2, 0, 0, 0));
  EXPECT_THAT(server.failures(), IsEmpty());
}

// EHLO refused in the ways that mean "say HELO": the same session greets
// again with HELO and goes on one command at a time.
class SmtpEhloRefusedTest : public SmtpPipeliningTest, public testing::WithParamInterface<int> {};

TEST_P(SmtpEhloRefusedTest, GreetsWithHeloInTheSameSession) {
  const std::string refusal = std::to_string(GetParam()) + " 5.5.1 EHLO not here";
  Serve(MailServer({.ehlo_reply = refusal, .mailboxes = kMailboxes, .lockstep = true}));
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test"});
  EXPECT_EQ(got.start, 0);
  EXPECT_THAT(got.results, ElementsAre(1, 0));
  EXPECT_FALSE(got.pipelined);
  EXPECT_EQ(Commands(),
            "EHLO client.test\nHELO client.test\nMAIL FROM:<verifier@client.test>\n"
            "RCPT TO:<ok@x.test>\nRCPT TO:<gone@x.test>\nRSET\nQUIT\n");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_THAT(got.log, testing::IsSupersetOf(std::vector<std::string>{
                           "EHLO client.test", refusal, "HELO client.test", "250 mx.sim.test"}));
  EXPECT_THAT(server.failures(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Codes, SmtpEhloRefusedTest, testing::Values(500, 502, 504, 550),
                         [](const testing::TestParamInfo<int>& param_info) {
                           return "Code" + std::to_string(param_info.param);
                         });

TEST_F(SmtpPipeliningTest, OtherEhloRefusalEndsTheSessionAsHeloWould) {
  Serve(MailServer({.ehlo_reply = "421 4.3.2 shutting down"}));
  const GroupOutcome got = Run({"ok@x.test"});
  EXPECT_EQ(got.start, 2);
  EXPECT_EQ(got.comments[0], Message(73));
  EXPECT_EQ(Commands(), "EHLO client.test\n");
}

TEST_F(SmtpPipeliningTest, WithoutPipeliningListedOneCommandAtATime) {
  Serve(MailServer({.ehlo_reply = EhloReply({"SIZE 1000", "8BITMIME"}),
                    .mailboxes = kMailboxes,
                    .lockstep = true}));
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test", "full@x.test"});
  EXPECT_THAT(got.results, ElementsAre(1, 0, 2));
  EXPECT_FALSE(got.pipelined);
  EXPECT_THAT(server.failures(), IsEmpty());
}

TEST_F(SmtpPipeliningTest, ClassicHostNeverSendsEhlo) {
  SetExtendedSmtpDialogue(0);
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes, .lockstep = true}));
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test"});
  EXPECT_THAT(got.results, ElementsAre(1, 0));
  EXPECT_THAT(Commands(), testing::StartsWith("HELO client.test\nMAIL FROM:"));
  EXPECT_THAT(server.failures(), IsEmpty());
}

TEST_F(SmtpPipeliningTest, VrfyKeepsTheGroupOneCommandAtATime) {
  settings.UseVrfy = 1;
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes, .lockstep = true}));
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test"});
  EXPECT_THAT(got.results, ElementsAre(1, 0));
  EXPECT_THAT(Commands(), HasSubstr("RCPT TO:<ok@x.test>\nVRFY ok@x.test\nRCPT TO:<gone@x.test>\n"));
  EXPECT_THAT(server.failures(), IsEmpty());
}

TEST_F(SmtpPipeliningTest, ServerThatAnswersOneAtATimeGetsTheSameAnswers) {
  // ServeDialogue reads one command, answers it, then reads the next: the
  // pipelined lines wait in its socket until it gets to them.
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes}));
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test", "grey@x.test"});
  EXPECT_TRUE(got.pipelined);
  EXPECT_THAT(got.results, ElementsAre(1, 0, 2));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(smtp_extended::IsDistrusted(server.spec().c_str()));
}

// Sessions kept for the next group of the same exchanger.
class SmtpSessionReuseTest : public SmtpPipeliningTest {
 protected:
  void SetUp() override {
    SmtpPipeliningTest::SetUp();
    SetSmtpSessionReuse(100, 60);
  }
  void TearDown() override {
    SetSmtpSessionReuse(0, 0);  // ends what is still kept
    SmtpPipeliningTest::TearDown();
  }
  // A second engine's client for the same relay.
  GroupOutcome RunOther(const std::vector<const char*>& addresses,
                        const char* sender = "verifier@client.test") {
    SMTPClient other;
    smtp_test::LogSink other_log;
    other.SetTarget(server.spec().c_str(), &smtp_test::LogSink::Callback, &other_log);
    return RunGroup(other, other_log, addresses, sender);
  }
};

TEST_F(SmtpSessionReuseTest, GroupsOfTwoDomainsGoOnInOneSession) {
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo,
                    .mailboxes = {{"a@x.test", "250 2.1.5 Ok"}, {"b@y.test", "250 2.1.5 Ok"}}}));
  const GroupOutcome first = Run({"a@x.test"});
  EXPECT_THAT(first.results, ElementsAre(1));
  // The first group's log ends with its own last reply: the session is kept.
  EXPECT_EQ(first.log.back(), "250 2.1.5 Ok");

  const GroupOutcome second = RunOther({"b@y.test", "c@y.test"});
  EXPECT_EQ(second.start, 0);
  EXPECT_THAT(second.results, ElementsAre(1, 0));
  EXPECT_EQ(second.comments[1], "550 5.1.1 User unknown");
  // Its log: the session's opening once, then RSET and its own commands.
  EXPECT_THAT(second.log,
              ElementsAre("Connecting to SMTP server...", "Connected with SMTP-server",
                          "220 mx.sim.test ESMTP ready", "EHLO client.test", kPipeliningEhlo,
                          "RSET", "250 2.0.0 Ok", "MAIL FROM:<verifier@client.test>",
                          "250 2.1.0 Ok", "RCPT TO:<b@y.test>", "250 2.1.5 Ok",
                          "RCPT TO:<c@y.test>", "550 5.1.1 User unknown"));
  CloseIdleSmtpSessions();
  EXPECT_EQ(Commands(),
            "EHLO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n"
            "RSET\nMAIL FROM:<verifier@client.test>\nRCPT TO:<b@y.test>\nRCPT TO:<c@y.test>\n"
            "QUIT\n");
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(SmtpSessionReuseTest, AnotherSenderOpensItsOwnSession) {
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes}));
  EXPECT_THAT(Run({"ok@x.test"}).results, ElementsAre(1));
  EXPECT_THAT(RunOther({"ok@x.test"}, "other@client.test").results, ElementsAre(1));
  CloseIdleSmtpSessions();
  EXPECT_TRUE(server.WaitForFinished(2));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(SmtpSessionReuseTest, ASessionPastItsRecipientsEndsAsUsual) {
  SetSmtpSessionReuse(2, 60);
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes}));
  const GroupOutcome first = Run({"ok@x.test", "gone@x.test"});
  EXPECT_THAT(first.results, ElementsAre(1, 0));
  EXPECT_EQ(first.log.back(), "QUIT");
  EXPECT_THAT(RunOther({"ok@x.test"}).results, ElementsAre(1));
  CloseIdleSmtpSessions();
  EXPECT_TRUE(server.WaitForFinished(2));
  EXPECT_EQ(server.connections(), 2);
}

TEST_F(SmtpSessionReuseTest, AKeptSessionTheServerClosedGivesWayToANewOne) {
  server.AddScript(Script()
                       .Send(Line("220 mx.sim.test"))
                       .Then(ExpectCommand("EHLO"))
                       .Send(Line(kPipeliningEhlo))
                       .Then(ExpectCommand("MAIL FROM:"))
                       .Then(ExpectCommand("RCPT TO:"))
                       .Send("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n")
                       .Close());
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes}));
  EXPECT_THAT(Run({"ok@x.test"}).results, ElementsAre(1));
  ASSERT_TRUE(server.WaitForFinished(1));  // the server has hung up on the kept session
  const GroupOutcome second = RunOther({"ok@x.test", "gone@x.test"});
  EXPECT_EQ(second.start, 0);
  EXPECT_THAT(second.results, ElementsAre(1, 0));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_THAT(second.log, testing::Contains("RSET"));
  EXPECT_EQ(std::count(second.log.begin(), second.log.end(), "Connecting to SMTP server..."), 2);
  EXPECT_FALSE(smtp_extended::IsDistrusted(server.spec().c_str()));
}

// A script for servers that list PIPELINING and get the group wrong: the
// greeting, EHLO, the MAIL FROM and `rcpts` RCPT TO lines read, then
// `replies` sent at once, then it waits for the client to leave.
Script BrokenGroup(int rcpts, const std::string& replies) {
  Script s;
  s.Send(Line("220 mx.sim.test")).Then(ExpectCommand("EHLO")).Send(Line(kPipeliningEhlo));
  s.Then(ExpectCommand("MAIL FROM:"));
  for (int i = 0; i < rcpts; ++i) s.Then(ExpectCommand("RCPT TO:"));
  s.Send(replies).Then(WaitClientClose());
  return s;
}

struct BrokenCase {
  const char* name;
  std::string replies;  // to MAIL FROM, RCPT TO:<ok@x.test>, RCPT TO:<gone@x.test>
};

void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }

class SmtpBrokenPipeliningTest : public SmtpPipeliningTest,
                                 public testing::WithParamInterface<BrokenCase> {};

// No answer of a group whose replies do not match is used: the group is
// asked again one command at a time in a new session, and the relay is not
// pipelined again.
TEST_P(SmtpBrokenPipeliningTest, GroupIsAskedAgainOneCommandAtATime) {
  server.AddScript(BrokenGroup(2, GetParam().replies));
  server.AddScript(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes, .lockstep = true}));
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes, .lockstep = true}));
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test"});
  EXPECT_EQ(got.start, 0);
  EXPECT_THAT(got.results, ElementsAre(1, 0));
  EXPECT_EQ(got.comments[1], kMailboxes.at("gone@x.test"));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_TRUE(smtp_extended::IsDistrusted(server.spec().c_str()));
  // The log shows the failed group, the protocol error, then the new
  // session; the first RCPT TO lines are logged once, in the new one.
  std::vector<std::string> lines = got.log;
  auto error = std::find(lines.begin(), lines.end(), Message(73));
  ASSERT_NE(error, lines.end());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RCPT TO:<ok@x.test>"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connecting to SMTP server..."), 2);

  // A later session to the same relay no longer pipelines.
  smtp_test::LogSink later_log;
  SMTPClient later;
  later.SetTarget(server.spec().c_str(), &smtp_test::LogSink::Callback, &later_log);
  const GroupOutcome again = RunGroup(later, later_log, {"ok@x.test", "gone@x.test"});
  EXPECT_THAT(again.results, ElementsAre(1, 0));
  EXPECT_FALSE(again.pipelined);
  ASSERT_TRUE(server.WaitForFinished(3));
  EXPECT_THAT(server.failures(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Servers, SmtpBrokenPipeliningTest,
    testing::Values(
        // Only MAIL FROM is answered; the rest never comes.
        BrokenCase{"AnswersOnlyTheFirst", "250 2.1.0 Ok\r\n"},
        // One reply dropped in the middle: two replies for three commands.
        BrokenCase{"DropsAReply", "250 2.1.0 Ok\r\n550 5.1.1 unknown\r\n"},
        // One more reply than commands.
        BrokenCase{"ExtraReply", "250 2.1.0 Ok\r\n250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n550 5.1.1 x\r\n"},
        // The RCPT TO replies in the wrong order, as their addresses show.
        BrokenCase{"OutOfOrder",
                   "250 2.1.0 Ok\r\n550 5.1.1 <gone@x.test>: unknown\r\n250 2.1.5 <ok@x.test> Ok\r\n"}),
    [](const testing::TestParamInfo<BrokenCase>& param_info) { return param_info.param.name; });

TEST_F(SmtpPipeliningTest, AMissingReplyIsWaitedForNoLongerThanACommandsTimeLimit) {
  client.pipeline_wait_ms = 20000;
  int connect_ms = 0, greeting_ms = 0, command_ms = 0;
  GetSmtpTimeouts(&connect_ms, &greeting_ms, &command_ms);
  SetSmtpTimeouts(connect_ms, greeting_ms, 200);
  server.AddScript(BrokenGroup(2, "250 2.1.0 Ok\r\n550 5.1.1 unknown\r\n"));
  Serve(MailServer({.ehlo_reply = kPipeliningEhlo, .mailboxes = kMailboxes, .lockstep = true}));
  const auto begun = std::chrono::steady_clock::now();
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test"});
  const auto took = std::chrono::steady_clock::now() - begun;
  SetSmtpTimeouts(connect_ms, greeting_ms, command_ms);
  EXPECT_THAT(got.results, ElementsAre(1, 0));
  EXPECT_EQ(server.connections(), 2);
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(SmtpPipeliningTest, ConnectionLostInTheGroupFailsWhereTheRepliesEnd) {
  // As one command at a time: the answered address keeps its answer, the
  // next fails with message 72; a hang-up is no broken PIPELINING.
  Serve(Script()
            .Send(Line("220 mx.sim.test"))
            .Then(ExpectCommand("EHLO"))
            .Send(Line(kPipeliningEhlo))
            .Then(ExpectCommand("MAIL FROM:"))
            .Then(ExpectCommand("RCPT TO:"))
            .Then(ExpectCommand("RCPT TO:"))
            .Send("250 2.1.0 Ok\r\n250 2.1.5 Ok\r\n")
            .Close());
  const GroupOutcome got = Run({"ok@x.test", "gone@x.test"});
  EXPECT_EQ(got.start, 0);
  EXPECT_THAT(got.results, ElementsAre(1, -1));
  EXPECT_EQ(got.comments[1], Message(72));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(smtp_extended::IsDistrusted(server.spec().c_str()));
}

TEST_F(SmtpPipeliningTest, StopWhileTheGroupWaitsReturnsAtOnce) {
  client.pipeline_wait_ms = 20000;
  std::promise<void> group_read;
  Serve(Script()
            .Send(Line("220 mx.sim.test"))
            .Then(ExpectCommand("EHLO"))
            .Send(Line(kPipeliningEhlo))
            .Then(ExpectCommand("MAIL FROM:"))
            .Then([&group_read](sim::ScriptConn&) {
              group_read.set_value();  // the group is sent: the client waits for replies
              return true;
            })
            .Silent());
  std::thread stopper([this, &group_read] {
    group_read.get_future().wait();
    client.Abort();
  });
  const auto begun = std::chrono::steady_clock::now();
  const GroupOutcome got = Run({"ok@x.test"});
  stopper.join();
  EXPECT_EQ(got.start, 0);  // a stop, never an answer
  EXPECT_TRUE(client.stopped());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
}

// The replies of a group, joined as one server sends them.
const std::string kJoined =
    "250 2.1.0 Ok\r\n250-2.1.5 first\r\n250 2.1.5 second\r\n550 5.1.1 <b@x.test>: unknown\n"
    "220\r\n";
const std::vector<std::string> kReplies = {"250 2.1.0 Ok", "250-2.1.5 first\r\n250 2.1.5 second",
                                           "550 5.1.1 <b@x.test>: unknown", "220"};

std::vector<std::string> TakeAll(SmtpReplyStream& stream) {
  std::vector<std::string> out;
  char reply[3000];
  for (int got; (got = stream.Take(reply, sizeof reply)) >= 0;) out.emplace_back(reply, got);
  return out;
}

TEST(SmtpReplyStreamTest, RepliesSplitAtEveryByteComeOutTheSame) {
  for (size_t cut = 0; cut <= kJoined.size(); ++cut) {
    SmtpReplyStream stream(nullptr);
    stream.Feed(kJoined.data(), cut);
    std::vector<std::string> got = TakeAll(stream);
    stream.Feed(kJoined.data() + cut, kJoined.size() - cut);
    for (std::string& r : TakeAll(stream)) got.push_back(r);
    EXPECT_THAT(got, ElementsAreArray(kReplies)) << "cut after byte " << cut;
  }
}

TEST(SmtpReplyStreamTest, RepliesFedByteByByteComeOutTheSame) {
  SmtpReplyStream stream(nullptr);
  std::vector<std::string> got;
  for (char b : kJoined) {
    stream.Feed(&b, 1);
    for (std::string& r : TakeAll(stream)) got.push_back(r);
  }
  EXPECT_THAT(got, ElementsAreArray(kReplies));
}

TEST(SmtpReplyStreamTest, LongReplyIsCutAndTheNextOneStaysWhole) {
  SmtpReplyStream stream(nullptr);
  const std::string long_line = "250-" + std::string(5000, 'x') + "\r\n250 end\r\n550 next\r\n";
  stream.Feed(long_line.data(), long_line.size());
  char reply[100];
  EXPECT_EQ(stream.Take(reply, sizeof reply), 99);
  EXPECT_EQ(std::string(reply, 4), "250-");
  EXPECT_EQ(stream.Take(reply, sizeof reply), 8);
  EXPECT_STREQ(reply, "550 next");
  EXPECT_EQ(stream.Take(reply, sizeof reply), SmtpReplyStream::kIncomplete);
}

TEST(SmtpReplyStreamTest, EndlessLineCountsAsLost) {
  SmtpReplyStream stream(nullptr);
  // A line that begins as a reply (a codeless one is no reply at once).
  stream.Feed("250 ", 4);
  const std::string chunk(64 * 1024, 'x');
  char reply[100];
  int got = SmtpReplyStream::kIncomplete;
  for (int i = 0; i < 8 && got == SmtpReplyStream::kIncomplete; ++i) {
    stream.Feed(chunk.data(), chunk.size());
    got = stream.Take(reply, sizeof reply);
  }
  EXPECT_EQ(got, SmtpReplyStream::kLost);
}

// Lines that are no reply line, fed to the stream on their own: each is
// found at once (no wait for more bytes that could make it a reply).
TEST(SmtpReplyStreamTest, LinesThatAreNoReplyAreFoundAtOnce) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"FourDigits", "2501 ok\r\n"},      {"TwoDigits", "25 ok\r\n"},
      {"HyphenFirst", "-250\r\n"},        {"Letters", "abc"},
      {"NulFirst", std::string("\0" "250 ok\r\n", 9)}, {"BareCr", "\r"},
      {"EmptyLine", "\r\n"},              {"CodeThenTab", "250\tok"},
      {"CodelessAfterContinuation", "250-first\r\nsecond"},
      {"OtherCodeOnLaterLine", "250-first\r\n550 second\r\n"}};
  for (const auto& [name, bytes] : cases) {
    SmtpReplyStream stream(nullptr);
    stream.Feed(bytes.data(), bytes.size());
    char reply[100];
    EXPECT_EQ(stream.Take(reply, sizeof reply), SmtpReplyStream::kNoReply) << name;
  }
  // What may still become a reply line waits for more.
  for (const char* open : {"2", "25", "250", "250\r", "250-", "250-ok\r\n"}) {
    SmtpReplyStream stream(nullptr);
    stream.Feed(open, std::strlen(open));
    char reply[100];
    EXPECT_EQ(stream.Take(reply, sizeof reply), SmtpReplyStream::kIncomplete) << open;
  }
}

TEST(SmtpExtensionsTest, EhloReplyListsKeywordsAfterItsFirstLine) {
  EXPECT_TRUE(smtp_extended::ListsExtension("250-mx\r\n250-SIZE 10\r\n250 PIPELINING", "PIPELINING"));
  EXPECT_TRUE(smtp_extended::ListsExtension("250-mx\n250-pipelining\n250 8BITMIME", "PIPELINING"));
  EXPECT_FALSE(smtp_extended::ListsExtension("250 PIPELINING", "PIPELINING"));  // the greeting line
  EXPECT_FALSE(smtp_extended::ListsExtension("250-mx\r\n250 PIPELININGX", "PIPELINING"));
  EXPECT_FALSE(smtp_extended::ListsExtension("250-mx\r\n250 X-PIPELINING", "PIPELINING"));
  EXPECT_TRUE(smtp_extended::ListsExtension("250-mx\r\n250 PIPELINING extra", "PIPELINING"));
}

}  // namespace
