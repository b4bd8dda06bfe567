// Whole checks against exchangers that break the reply stream or go
// silent: data that no command asked for, reply lines longer than the reply
// buffer, blackholed exchangers, and servers that stop answering at a step.
// The time-outs of the steps run on the virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "orblib/email_verify.h"
#include "platform/clock.h"
#include "sim/scripted/blackhole_listener.h"
#include "tests/engine/check_fixture.h"

namespace check_test {
namespace {

using sim::Script;
using sim::smtp::ExpectCommand;
using sim::smtp::Line;
using testing::Contains;

// Number of the text the master's log must hold when a line no command asked for arrives behind
// the greeting.
constexpr uint32_t kMsgOutOfStep = 540;

class ReplyStream : public CheckTest {
 protected:
  // Checks `addresses` as one group (the first is the master).
  void StartGroup(std::vector<CEmailVerify>& group, const std::vector<std::string>& addresses) {
    // Both vectors must have the same size: a longer address list would index past the end of
    // `group`, a shorter one would leave members without an address.
    for (size_t i = 0; i < addresses.size(); ++i) {
      ASSERT_EQ(group[i].SetEmail(addresses[i].c_str(), nullptr, nullptr, static_cast<int>(i + 1)), 1);
    }
    std::vector<void*> members;
    // Starts at 1 because the master is not a member of its own group: four addresses give three
    // members, and CheckBulkEmail must return 3.
    for (size_t i = 1; i < group.size(); ++i) members.push_back(group[i].GetCMEmailPtr());
    ASSERT_EQ(group[0].CheckBulkEmail(static_cast<int>(members.size()), members.data()),
              static_cast<int>(members.size()));
  }
  static bool AllComplete(std::vector<CEmailVerify>& group) {
    for (CEmailVerify& c : group) {
      if (c.IsComplete() != 1) return false;
    }
    return true;
  }
  // Moves the virtual clock a second at a time until `contact` completes or
  // `limit_ms` passed; the virtual time it took.
  static uint32_t AdvanceUntilComplete(platform::VirtualClock& clock, CEmailVerify& contact,
                                       uint32_t limit_ms) {
    const uint32_t start = clock.Now();
    // The unsigned difference stays right even if the clock wraps. Reaching the limit also ends
    // the loop, so callers must still test IsComplete() before they trust the time returned.
    while (contact.IsComplete() != 1 && clock.Now() - start < limit_ms) {
      // Real time, 2 ms for each virtual second. Without it the clock could run through several
      // limits before the worker acted on the first, and the bounds on the time taken would mean
      // nothing.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // lets the worker see the time
      clock.Advance(1000);
    }
    return clock.Now() - start;
  }
  static std::string Answered(const std::string& reply) { return "127.0.0.1 \"" + reply + "\""; }
};

// A dialogue that answers every command after the greeting in step, with
// `greeting` as the greeting's bytes and `after_first_rcpt` sent right
// behind the first RCPT TO answer, in the same segment.
Script InStepAfter(std::string greeting, std::string after_first_rcpt = "") {
  // The text is captured by value, because the step runs on a later connection, when this
  // function's parameters are gone.
  return Script().Send(std::move(greeting)).Then([after_first_rcpt](sim::ScriptConn& c) {
    std::string line;
    int rcpts = 0;
    while (c.ReadLine(&line)) {
      const bool quit = line.rfind("QUIT", 0) == 0;
      std::string bytes = quit ? "221 Bye\r\n" : "250 Ok\r\n";
      if (line.rfind("RCPT", 0) == 0) {
        bytes = line.find("<good") != std::string::npos ? "250 2.1.5 Ok\r\n" : "550 5.1.1 No such user\r\n";
        // Joined to the answer before the single Send, so the stray line goes out before the
        // client can have sent its next command.
        if (rcpts++ == 0) bytes += after_first_rcpt;
      }
      if (!c.Send(bytes) || quit) return false;
    }
    return false;
  });
}

// Good and bad alternate so that a shift by one reply shows as a wrong verdict: bad1 would be
// given the acceptance meant for good1.
const std::vector<std::string> kGroup = {"good1@x.test", "bad1@x.test", "good2@x.test", "bad2@x.test"};

TEST_F(ReplyStream, ALineBehindTheGreetingMakesTheWholeGroupUnknown) {
  ServeMx({{10, "127.0.0.1"}});
  // If the stray 250 were taken as the HELO reply, each later reply would be read one command
  // early: HELO's for MAIL FROM, MAIL FROM's for good1, and good1's acceptance for bad1.
  ServeSmtp(InStepAfter("220 mx ready\r\n250 2.1.5 Ok\r\n"));
  std::vector<CEmailVerify> group(kGroup.size());
  ASSERT_NO_FATAL_FAILURE(StartGroup(group, kGroup));
  ASSERT_TRUE(WaitUntil([&] { return AllComplete(group); }));
  for (size_t i = 0; i < group.size(); ++i) {
    SCOPED_TRACE(kGroup[i]);
    EXPECT_EQ(group[i].GetObjectResult(), Unknown);
    EXPECT_EQ(std::string(group[i].GetCommentString()), Answered(Message(73)));
  }
  EXPECT_THAT(LogLines(group[0].GetLogString()), Contains(Message(kMsgOutOfStep)));
}

TEST_F(ReplyStream, ALineBehindAnAnswerLeavesTheRestOfTheGroupUnknown) {
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(InStepAfter("220 mx ready\r\n", "250 2.1.5 Ok\r\n"));
  std::vector<CEmailVerify> group(kGroup.size());
  ASSERT_NO_FATAL_FAILURE(StartGroup(group, kGroup));
  ASSERT_TRUE(WaitUntil([&] { return AllComplete(group); }));
  // The master keeps its verdict, since its own answer came ahead of the stray line. From there on
  // no reply can be matched to a command, so even good2 ends Unknown.
  EXPECT_EQ(group[0].GetObjectResult(), Exist);
  EXPECT_EQ(std::string(group[0].GetCommentString()), Answered("250 2.1.5 Ok"));
  for (size_t i = 1; i < group.size(); ++i) {
    SCOPED_TRACE(kGroup[i]);
    EXPECT_EQ(group[i].GetObjectResult(), Unknown);
    EXPECT_EQ(std::string(group[i].GetCommentString()), Answered(Message(73)));
  }
}

TEST_F(ReplyStream, AnOverLongAnswerLineDoesNotShiftTheGroupsAnswers) {
  // The first answer is one 5000-byte line; its tail would read as an
  // acceptance of the second address.
  const std::string long_refusal = "550 " + std::string(4946, 'z') + "250 2.1.5 tail looks like an answer";
  ServeMx({{10, "127.0.0.1"}});
  // The script names each recipient in turn, so a client that skipped or repeated an address after
  // the long line would show up in failures().
  ServeSmtp(Script()
                .Send(Line("220 mx ready"))
                .Then(ExpectCommand("HELO"))
                .Send(Line("250 mx"))
                .Then(ExpectCommand("MAIL FROM:"))
                .Send(Line("250 Ok"))
                .Then(ExpectCommand("RCPT TO:<bad0@x.test>"))
                .Send(Line(long_refusal))
                .Then(ExpectCommand("RCPT TO:<bad1@x.test>"))
                .Send(Line("550 5.1.1 No such user"))
                .Then(ExpectCommand("RCPT TO:<good2@x.test>"))
                .Send(Line("250 2.1.5 Ok"))
                .Then(ExpectCommand("RSET"))
                .Send(Line("250 Ok"))
                .Then(ExpectCommand("QUIT")));
  std::vector<CEmailVerify> group(3);
  ASSERT_NO_FATAL_FAILURE(StartGroup(group, {"bad0@x.test", "bad1@x.test", "good2@x.test"}));
  ASSERT_TRUE(WaitUntil([&] { return AllComplete(group); }));
  EXPECT_EQ(group[0].GetObjectResult(), NotExistSmtp);
  // The comment keeps the first 295 characters, here "550 " and 291 times 'z', and then the dots.
  EXPECT_EQ(std::string(group[0].GetCommentString()), Answered(long_refusal.substr(0, 295) + "..."));
  EXPECT_EQ(group[1].GetObjectResult(), NotExistSmtp);
  EXPECT_EQ(std::string(group[1].GetCommentString()), Answered("550 5.1.1 No such user"));
  EXPECT_EQ(group[2].GetObjectResult(), Exist);
  // The last verdict can be in before RSET and QUIT are exchanged, so wait for the script to end
  // before reading its failures.
  EXPECT_TRUE(smtp.WaitForFinished(1));
  EXPECT_TRUE(smtp.failures().empty()) << smtp.failures()[0];
}

TEST_F(ReplyStream, TwoBlackholedExchangersLeaveTheThirdWithinTheDefaultTimeout) {
  settings.Timeout = 3;  // the default
  platform::VirtualClock clock(1000);
  ServeMx({{10, "127.0.0.2"}, {20, "127.0.0.3"}, {30, "127.0.0.1"}});
  ServeMailboxes({{"alice@x.test", "250 2.1.5 Ok"}});
  // The exchangers differ only in their loopback address and share one port, so the listeners take
  // the port of the mailbox server, which must be running by now.
  sim::BlackholeListener first, second;
  if (!first.Start("127.0.0.2", smtp.port()) || !second.Start("127.0.0.3", smtp.port())) {
    GTEST_SKIP() << "this kernel completes connects to a full queue";
  }
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
  ASSERT_EQ(contact.Start(), 1);
  const uint32_t took = AdvanceUntilComplete(clock, contact, 200000);
  ASSERT_EQ(contact.IsComplete(), 1);
  EXPECT_EQ(contact.GetObjectResult(), Exist);
  EXPECT_EQ(std::string(contact.GetCommentString()), Answered("250 2.1.5 Ok"));
  // Two connect limits of 30 s, and then the answer.
  EXPECT_GE(took, 60000u);
  // Also below the check's own limit of three minutes, so it was the connect limits that moved the
  // check on.
  EXPECT_LT(took, 120000u);
  EXPECT_THAT(LogLines(contact.GetLogString()), Contains(Message(542)));
}

TEST_F(ReplyStream, AnExchangerThatStopsAnsweringLeavesTheBackupItsTurn) {
  settings.Timeout = 3;
  platform::VirtualClock clock(1000);
  sim::smtp::MailServerOptions backup;
  backup.mailboxes = {{"alice@x.test", "250 2.1.5 Ok"}};
  // The first connection goes silent after MAIL FROM; the second (the same
  // exchanger asked again as the next relay) answers.
  smtp.AddScript(SessionOpened().Then(ExpectCommand("RCPT TO:")).Then(sim::smtp::WaitClientClose()));
  ServeSmtp(sim::smtp::MailServer(backup));
  // Both entries lead to the same server, which tells the relays apart only by the order of
  // connections: first the silent script, then the mailbox server.
  ServeMx({{10, "127.0.0.1"}, {20, "127.0.0.1"}});
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
  ASSERT_EQ(contact.Start(), 1);
  const uint32_t took = AdvanceUntilComplete(clock, contact, 200000);
  ASSERT_EQ(contact.IsComplete(), 1);
  EXPECT_EQ(contact.GetObjectResult(), Exist);
  EXPECT_GE(took, 60000u);
  // The silent step used up its own limit, yet the backup answered inside the three minutes of the
  // whole check.
  EXPECT_LT(took, 180000u);
  EXPECT_EQ(smtp.connections(), 2);
}

TEST_F(ReplyStream, AnAnswerStandsWhenResetIsNeverAnswered) {
  // With one minute the check's own time-out may fall while RSET is unanswered, with three there
  // is time to spare. The verdict from RCPT TO must stand in both.
  for (int minutes : {1, 3}) {
    SCOPED_TRACE(minutes);
    settings.Timeout = minutes;
    platform::VirtualClock clock(1000);
    sim::TcpScriptServer server;
    server.AddScript(SessionOpened()
                         .Then(ExpectCommand("RCPT TO:"))
                         .Send(Line("250 2.1.5 Ok"))
                         .Then(ExpectCommand("RSET"))
                         .Then(sim::smtp::WaitClientClose()));
    ASSERT_TRUE(server.Start("127.0.0.1"));
    SetDefaultSmtpPort(server.port());
    ServeMx({{10, "127.0.0.1"}});
    {
      CEmailVerify contact;
      ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
      ASSERT_EQ(contact.Start(), 1);
      AdvanceUntilComplete(clock, contact, 200000);
      ASSERT_EQ(contact.IsComplete(), 1);
      EXPECT_EQ(contact.GetObjectResult(), Exist);
      EXPECT_EQ(std::string(contact.GetCommentString()), Answered("250 2.1.5 Ok"));
    }
    // The contact's scope has closed, so its engine must go too. Waiting here keeps a worker from
    // running on into the next turn, which has another clock and server.
    EXPECT_TRUE(WaitUntil([] { return VerifyEmail::LiveCount() == 0; }));
    server.Stop();
  }
}

TEST_F(ReplyStream, ATimeoutOfZeroStillEndsOnASilentServer) {
  settings.Timeout = 0;
  platform::VirtualClock clock(1000);
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(Script().Silent());
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
  ASSERT_EQ(contact.Start(), 1);
  // The limit of one virtual hour makes a check that never ends fail at the next line instead of
  // hanging the test.
  const uint32_t took = AdvanceUntilComplete(clock, contact, 3600000);
  ASSERT_EQ(contact.IsComplete(), 1);
  EXPECT_EQ(contact.GetObjectResult(), Unknown);
  // Not the text of the check's own time-out (476) but the one for no relay having answered: the
  // wait for the greeting ended it.
  EXPECT_EQ(std::string(contact.GetCommentString()), Message(466));
  EXPECT_THAT(LogLines(contact.GetLogString()), Contains(Message(541)));
  EXPECT_GE(took, 60000u);
  // One wait of 60 s, with room for up to ten clock steps of a second before the worker notices.
  EXPECT_LT(took, 70000u);
}

}  // namespace
}  // namespace check_test
