// The reply stream of a session: data that no command asked for, reply
// lines longer than the reply buffer, and the time limits of each step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "tests/smtp/smtp_fixture.h"

namespace {

using sim::Script;
using sim::smtp::ExpectCommand;
using sim::smtp::Filler;
using sim::smtp::Line;
using sim::smtp::MailServer;
using sim::smtp::ReadCommand;
using smtp_test::Message;
using testing::Contains;
using testing::Not;

constexpr uint32_t kMsgOutOfStep = 540;
constexpr uint32_t kMsgReplyTimeout = 541;
constexpr uint32_t kMsgConnectTimeout = 542;
// How far a test's clock may run past a limit before the client, which looks
// at the clock every few milliseconds of real time, has seen it pass.
constexpr uint32_t kOvershootMs = 5000;

class SmtpStreamTest : public smtp_test::SmtpTest {
 protected:
  // Greeting, HELO and MAIL FROM answered; the test adds the questions.
  static Script Opened() {
    return Script()
        .Send(Line("220 mx ready"))
        .Then(ExpectCommand("HELO "))
        .Send(Line("250 mx"))
        .Then(ExpectCommand("MAIL FROM:"))
        .Send(Line("250 ok"));
  }
  int Ask(const char* address) { return client.CheckMailbox(address, comment, sizeof comment, 0); }
};

// ------------------------------------------------ data no command asked for

TEST_F(SmtpStreamTest, ALineBehindTheGreetingInTheSameSegmentRefusesTheSession) {
  Serve(Script().Send("220 mx ready\r\n250 2.1.5 extra\r\n").Then(sim::smtp::WaitClientClose()));
  EXPECT_EQ(Start(), SMTPClient::kSessionRefused);
  EXPECT_STREQ(comment, Message(73).c_str());
  EXPECT_TRUE(client.lost_step());
  EXPECT_THAT(log.lines(), Contains(Message(kMsgOutOfStep)));
  // Nothing was sent after the greeting.
  EXPECT_EQ(Commands(), "");
}

TEST_F(SmtpStreamTest, ALineInASegmentOfItsOwnAfterTheGreetingIsSeenBeforeHelo) {
  // The server sends the greeting and then, in a send of its own, a line
  // that answers nothing. The log callback of the greeting holds the client
  // until that second send is done, so the line is on its way before the
  // client would send HELO, however the two segments are scheduled.
  std::promise<void> extra_sent;
  std::shared_future<void> sent = extra_sent.get_future().share();
  Serve(Script()
            .Send(Line("220 mx ready"))
            .Send(Line("250 2.1.5 extra"))
            .Then([&](sim::ScriptConn&) {
              extra_sent.set_value();
              return true;
            })
            .Then(sim::smtp::WaitClientClose()));
  struct Holding {
    smtp_test::LogSink* sink;
    std::shared_future<void> sent;
  } holding{&log, sent};
  client.SetTarget(server.spec().c_str(),
                   [](void* user, int32_t code, const char* text) {
                     auto* h = static_cast<Holding*>(user);
                     if (std::string(text) == "220 mx ready") h->sent.wait_for(std::chrono::seconds(5));
                     h->sink->Add(code, text);
                   },
                   &holding);
  EXPECT_EQ(Start(), SMTPClient::kSessionRefused);
  EXPECT_TRUE(client.lost_step());
  EXPECT_THAT(log.lines(), Contains(Message(kMsgOutOfStep)));
  EXPECT_EQ(Commands(), "");
}

TEST_F(SmtpStreamTest, ALineBehindAnAnswerFailsTheNextQuestionAsOutOfStep) {
  Serve(Opened()
            .Then(ExpectCommand("RCPT TO:<a@x.test>"))
            .Send("550 5.1.1 no such user\r\n250 2.1.5 extra\r\n")
            .Then(sim::smtp::WaitClientClose()));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Ask("a@x.test"), SMTPClient::kMailboxMissing);
  EXPECT_EQ(Ask("b@x.test"), SMTPClient::kMailboxFailed);
  EXPECT_STREQ(comment, Message(73).c_str());
  EXPECT_TRUE(client.lost_step());
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
  // The second question never went out: the line behind the first answer
  // would have been taken for its reply.
  EXPECT_EQ(Commands(), "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n");
}

TEST_F(SmtpStreamTest, AServerThatClosedIsNotOutOfStep) {
  Serve(Opened().Close());
  ASSERT_EQ(Start(), 0);
  ASSERT_TRUE(server.WaitForFinished(1));
  EXPECT_EQ(Ask("a@x.test"), SMTPClient::kMailboxFailed);
  EXPECT_STREQ(comment, Message(72).c_str());
  EXPECT_FALSE(client.lost_step());
}

// ------------------------------------------------- over-long single lines

TEST_F(SmtpStreamTest, AnOverLongLineIsReadToItsEndAndItsTailIsNoAnswer) {
  // One reply line of 5000 bytes whose tail looks like an acceptance, then
  // the real answer to the second question.
  const std::string tail = "250 2.1.5 tail that looks like an answer";
  const std::string first = "550 " + Filler(5000 - 4 - tail.size(), 'z') + tail;
  Serve(Opened()
            .Then(ExpectCommand("RCPT TO:<a@x.test>"))
            .Send(Line(first))
            .Then(ExpectCommand("RCPT TO:<b@x.test>"))
            .Send(Line("550 5.1.1 b unknown"))
            .Then(sim::smtp::WaitClientClose()));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(Ask("a@x.test"), SMTPClient::kMailboxMissing);
  // The comment is the buffer's text, cut as every long reply is.
  EXPECT_EQ(std::string(comment), first.substr(0, 295) + "...");
  EXPECT_EQ(Ask("b@x.test"), SMTPClient::kMailboxMissing);
  EXPECT_STREQ(comment, "550 5.1.1 b unknown");
}

TEST_F(SmtpStreamTest, ReplyTextOfAnOverLongLineIsItsFirst2995Bytes) {
  for (size_t size : {2995u, 2996u, 4000u, 5000u, 200000u}) {
    SCOPED_TRACE(size);
    sim::TcpScriptServer peer;
    const std::string line = "250 " + Filler(size - 4, 'q');
    peer.AddScript(Script().Send(Line(line) + Line("550 next")).Silent());
    ASSERT_TRUE(peer.Start());
    SMTPClient reader;
    reader.connection.Initialize(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(reader.connection.CreateSocket(peer.spec().c_str(), 25, 0), 0);
    char reply[SMTPClient::kReplySize];
    EXPECT_EQ(reader.ReadReply(reply, sizeof reply), static_cast<int>(std::min<size_t>(size, 2995)));
    EXPECT_EQ(std::string(reply), line.substr(0, 2995));
    EXPECT_EQ(reader.ReadReply(reply, sizeof reply), 8);
    EXPECT_STREQ(reply, "550 next");
    reader.connection.Shutdown();
    peer.Stop();
  }
}

TEST_F(SmtpStreamTest, ALineLongerThanTheDropBoundIsAProtocolError) {
  Serve(Script().Send("220 " + Filler(SMTPClient::kMaxDroppedBytes + 4096)).Then(sim::smtp::WaitClientClose()));
  EXPECT_EQ(Start(), SMTPClient::kSessionFailed);
  EXPECT_STREQ(comment, Message(73).c_str());
  EXPECT_EQ(client.fault(), SMTPClient::kEndless);
}

// ---------------------------------------------------------- time limits

// Runs `step` on a thread of its own while the test moves a virtual clock.
class SmtpStepLimitTest : public SmtpStreamTest {
 protected:
  void SetUp() override {
    SmtpStreamTest::SetUp();
    GetSmtpTimeouts(&saved_[0], &saved_[1], &saved_[2]);
  }
  void TearDown() override {
    SetSmtpTimeouts(saved_[0], saved_[1], saved_[2]);
    SmtpStreamTest::TearDown();
  }
  // Moves the clock in steps of `step_ms` until `done` is ready (at most
  // 200 s of virtual time); *took is the virtual time it took. Returns the
  // result, or kNeverEnded.
  static constexpr int kNeverEnded = -99;
  int RunToEnd(platform::VirtualClock& clock, std::future<int>& done, uint32_t step_ms, uint32_t* took) {
    const uint32_t start = clock.Now();
    while (done.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
           clock.Now() - start < 200000) {
      clock.Advance(step_ms);
    }
    *took = clock.Now() - start;
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return kNeverEnded;
    return done.get();
  }
  // The wait ended when `limit_ms` had passed, not before.
  static void ExpectEndedAtLimit(uint32_t took, uint32_t limit_ms) {
    EXPECT_GE(took, limit_ms);
    EXPECT_LE(took, limit_ms + kOvershootMs);
  }

 private:
  int saved_[3] = {0, 0, 0};
};

TEST_F(SmtpStepLimitTest, DefaultsFollowTheReasonedValues) {
  int connect = 0, greeting = 0, command = 0;
  GetSmtpTimeouts(&connect, &greeting, &command);
  EXPECT_EQ(connect, 30000);
  EXPECT_EQ(greeting, 60000);
  EXPECT_EQ(command, 60000);
  // Out-of-range values leave a limit as it was; 0 would mean no limit.
  SetSmtpTimeouts(0, -5, 3600001);
  GetSmtpTimeouts(&connect, &greeting, &command);
  EXPECT_EQ(connect, 30000);
  EXPECT_EQ(greeting, 60000);
  EXPECT_EQ(command, 60000);
  SetSmtpTimeouts(1, 2, 3600000);
  GetSmtpTimeouts(&connect, &greeting, &command);
  EXPECT_EQ(connect, 1);
  EXPECT_EQ(greeting, 2);
  EXPECT_EQ(command, 3600000);
}

TEST_F(SmtpStepLimitTest, ASilentServerEndsAtTheGreetingLimit) {
  platform::VirtualClock clock(1000);
  SetSmtpTimeouts(30000, 45000, 60000);
  Serve(Script().Silent());
  std::future<int> started = std::async(std::launch::async, [&] { return Start(); });
  ASSERT_TRUE(log.WaitFor("Connected with SMTP-server"));
  uint32_t took = 0;
  EXPECT_EQ(RunToEnd(clock, started, 500, &took), SMTPClient::kSessionFailed);
  ExpectEndedAtLimit(took, 45000);
  EXPECT_STREQ(comment, Message(kMsgReplyTimeout).c_str());
}

TEST_F(SmtpStepLimitTest, AGreetingTrickledByteByByteStillEndsAtItsLimit) {
  // A byte every virtual second keeps the connection busy; the limit is for
  // the whole reply, not for the pause between bytes.
  platform::VirtualClock clock(1000);
  SetSmtpTimeouts(30000, 20000, 60000);
  std::atomic<bool> stop{false};
  Serve(Script().Send("220 ").Then([&](sim::ScriptConn& c) {
    while (!stop && !c.stopping()) {
      if (!c.Send("x")) return false;
      if (c.WaitPeerClose(5)) return false;
    }
    return false;
  }));
  std::future<int> started = std::async(std::launch::async, [&] { return Start(); });
  ASSERT_TRUE(log.WaitFor("Connected with SMTP-server"));
  uint32_t took = 0;
  EXPECT_EQ(RunToEnd(clock, started, 250, &took), SMTPClient::kSessionFailed);
  stop = true;
  ExpectEndedAtLimit(took, 20000);
}

TEST_F(SmtpStepLimitTest, AnUnansweredQuestionEndsAtTheCommandLimit) {
  platform::VirtualClock clock(1000);
  Serve(Opened().Then(ExpectCommand("RCPT TO:")).Then(sim::smtp::WaitClientClose()));
  ASSERT_EQ(Start(), 0);
  std::future<int> asked = std::async(std::launch::async, [&] { return Ask("a@x.test"); });
  ASSERT_TRUE(log.WaitFor("RCPT TO:<a@x.test>"));
  uint32_t took = 0;
  EXPECT_EQ(RunToEnd(clock, asked, 1000, &took), SMTPClient::kMailboxFailed);
  ExpectEndedAtLimit(took, 60000);
  EXPECT_STREQ(comment, Message(kMsgReplyTimeout).c_str());
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
}

TEST_F(SmtpStepLimitTest, AnUnansweredResetEndsTheSessionWithinItsBound) {
  platform::VirtualClock clock(1000);
  Serve(Opened()
            .Then(ExpectCommand("RCPT TO:"))
            .Send(Line("250 2.1.5 ok"))
            .Then(ExpectCommand("RSET"))
            .Then(sim::smtp::WaitClientClose()));
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Ask("a@x.test"), SMTPClient::kMailboxExists);
  std::future<int> ended = std::async(std::launch::async, [&] {
    client.EndSession(7000);
    return 0;
  });
  ASSERT_TRUE(log.WaitFor("RSET"));
  uint32_t took = 0;
  EXPECT_EQ(RunToEnd(clock, ended, 250, &took), 0);
  ExpectEndedAtLimit(took, 7000);
  EXPECT_EQ(log.lines().back(), "QUIT");
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
}

TEST_F(SmtpStepLimitTest, NoTimeLeftSendsResetAndQuitWithoutWaiting) {
  Serve(Opened()
            .Then(ExpectCommand("RCPT TO:"))
            .Send(Line("250 2.1.5 ok"))
            .Then(ExpectCommand("RSET"))
            .Then(ExpectCommand("QUIT")));
  ASSERT_EQ(Start(), 0);
  ASSERT_EQ(Ask("a@x.test"), SMTPClient::kMailboxExists);
  client.EndSession(0);  // returns at once: no clock moves here
  EXPECT_EQ(log.lines().back(), "QUIT");
  EXPECT_EQ(Commands(), "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\nRSET\nQUIT\n");
}

TEST_F(SmtpStepLimitTest, AProxyThatNeverAnswersItsHandshakeEndsAtTheConnectLimit) {
  platform::VirtualClock clock(1000);
  sim::TcpScriptServer proxy;
  proxy.AddScript(Script().Silent());
  ASSERT_TRUE(proxy.Start());
  settings.UseSocks5 = 1;
  settings.Socks5Auth = 0;
  std::snprintf(settings.Socks5Addr, sizeof settings.Socks5Addr, "%s", proxy.address().c_str());
  settings.Socks5Port = proxy.port();
  Serve(MailServer({}));
  std::future<int> started = std::async(std::launch::async, [&] { return Start(); });
  ASSERT_TRUE(proxy.WaitForConnections(1));
  uint32_t took = 0;
  EXPECT_EQ(RunToEnd(clock, started, 500, &took), SMTPClient::kSessionFailed);
  ExpectEndedAtLimit(took, 30000);
  EXPECT_STREQ(comment, Message(kMsgConnectTimeout).c_str());
  proxy.Stop();
}

}  // namespace
