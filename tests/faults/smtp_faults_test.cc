// Whole checks against SMTP servers that misbehave: one that never answers,
// one that answers a byte at a time, one that floods megabytes without a
// line end, and one that hangs up after each step of the dialogue in turn.
// Every check must end with its verdict, or by its time-out, and leave no
// worker behind (the fixture's TearDown counts the live engines).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orblib/email_verify.h"
#include "platform/clock.h"
#include "tests/engine/check_fixture.h"
#include "sim/scripted/blackhole_listener.h"
#include "tests/faults/fault_steps.h"

namespace check_test {
namespace {

using faults::SendPaced;
using std::chrono::milliseconds;

class SmtpFaults : public CheckTest {
 protected:
  // Starts a check of `address` (with `members` in its group).
  void Start(CEmailVerify& master, const std::string& address, std::vector<CEmailVerify*> members = {}) {
    ASSERT_EQ(master.SetEmail(address.c_str(), nullptr, nullptr, 1), 1);
    if (members.empty()) {
      ASSERT_EQ(master.Start(), 1);
      return;
    }
    std::vector<void*> list;
    for (CEmailVerify* m : members) list.push_back(m->GetCMEmailPtr());
    ASSERT_EQ(master.CheckBulkEmail(static_cast<int>(list.size()), list.data()),
              static_cast<int>(list.size()));
  }
  bool WaitComplete(CEmailVerify& contact, int timeout_ms = 10000) {
    return WaitUntil([&] { return contact.IsComplete() == 1; }, timeout_ms);
  }
  std::string Relay() const { return "127.0.0.1"; }
  // The comment of an answered check: the relay and its reply.
  std::string Answered(const std::string& reply) const { return Relay() + " \"" + reply + "\""; }
};

// ------------------------------------------------------------ never answers

TEST_F(SmtpFaults, ServerThatNeverAnswersEndsAtTheTimeout) {
  settings.Timeout = 2;
  SetSmtpTimeouts(3600000, 3600000, 3600000);  // the check's own time-out comes first
  platform::VirtualClock clock(5000);
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script().Silent());
  CEmailVerify contact;
  Start(contact, "alice@x.test");
  ASSERT_TRUE(smtp.WaitForConnections(1));
  EXPECT_EQ(contact.IsComplete(), 0);
  clock.Advance(2 * 60000);  // exactly the limit: not yet
  EXPECT_EQ(contact.IsComplete(), 0);
  EXPECT_EQ(contact.GetObjectStatus(), Checking);
  clock.Advance(1);
  ASSERT_EQ(contact.IsComplete(), 1);
  EXPECT_EQ(contact.GetObjectStatus(), Complete);
  EXPECT_EQ(contact.GetObjectResult(), Unknown);
  EXPECT_STREQ(contact.GetCommentString(), Message(476).c_str());
  // The time-out closed the connection: the silent server sees the client go.
  EXPECT_TRUE(smtp.WaitForFinished(1));
}

// ---------------------------------------------------------------- trickle

// The whole dialogue of a mailbox server, every reply one byte per send.
bool PacedDialogue(sim::ScriptConn& c, milliseconds pace, std::atomic<int>* bytes) {
  auto say = [&](const std::string& text) {
    bytes->fetch_add(static_cast<int>(text.size()) + 2);
    return SendPaced(c, text + "\r\n", pace);
  };
  if (!say("220-mx.slow.test") || !say("220 paced ESMTP")) return false;
  std::string line;
  while (c.ReadLine(&line)) {
    std::string verb = line.substr(0, 4);
    for (char& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    bool ok = true;
    if (verb == "HELO") {
      ok = say("250 mx.slow.test");
    } else if (verb == "MAIL") {
      ok = say("250 2.1.0 Ok");
    } else if (verb == "RCPT") {
      ok = line.find("<alice@") != std::string::npos ? say("250-2.1.5 Ok") && say("250 2.1.5 Recipient ok")
                                                     : say("550 5.1.1 No such user");
    } else if (verb == "RSET") {
      ok = say("250 2.0.0 Ok");
    } else if (verb == "QUIT") {
      say("221 Bye");
      return false;
    } else {
      ok = say("502 Unknown");
    }
    if (!ok) return false;
  }
  return false;
}

TEST_F(SmtpFaults, RepliesOneByteAtATimeGiveTheRightVerdicts) {
  // The SMTP reads wait on the socket in real time, so the pace is 2 ms a
  // byte rather than a second: what matters is that every reply arrives in
  // as many pieces as it has bytes.
  std::atomic<int> bytes{0};
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script().Then([&](sim::ScriptConn& c) { return PacedDialogue(c, milliseconds(2), &bytes); }));
  CEmailVerify alice, nobody;
  ASSERT_EQ(nobody.SetEmail("nobody@x.test", nullptr, nullptr, 2), 1);
  Start(alice, "alice@x.test", {&nobody});
  ASSERT_TRUE(WaitComplete(alice, 20000));
  EXPECT_EQ(alice.GetObjectResult(), Exist);
  EXPECT_EQ(std::string(alice.GetCommentString()), Answered("250-2.1.5 Ok\r\n250 2.1.5 Recipient ok"));
  ASSERT_TRUE(WaitComplete(nobody));
  EXPECT_EQ(nobody.GetObjectResult(), NotExistSmtp);
  EXPECT_EQ(std::string(nobody.GetCommentString()), Answered("550 5.1.1 No such user"));
  // One session, the greeting read whole.
  EXPECT_EQ(smtp.connections(), 1);
  std::vector<std::string> log = LogLines(alice.GetLogString());
  EXPECT_NE(std::find(log.begin(), log.end(), "220-mx.slow.test"), log.end());
}

TEST_F(SmtpFaults, RepliesOneByteASecondTimeOutCleanly) {
  // A greeting that never ends, a byte every 20 ms of real time; the check's
  // minute passes on the virtual clock while bytes still trickle in.
  settings.Timeout = 1;
  SetSmtpTimeouts(3600000, 3600000, 3600000);  // the check's own time-out comes first
  platform::VirtualClock clock(100);
  std::atomic<int> sent{0};
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script().Then([&](sim::ScriptConn& c) {
    for (int line = 0; line < 100000; ++line) {
      for (char b : std::string("220-still greeting\r\n")) {
        if (!SendPaced(c, std::string(1, b), milliseconds(20))) return false;
        sent.fetch_add(1);
      }
    }
    return false;
  }));
  CEmailVerify contact;
  Start(contact, "alice@x.test");
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= 5; }));
  EXPECT_EQ(contact.IsComplete(), 0);
  clock.Advance(60001);
  ASSERT_EQ(contact.IsComplete(), 1);
  EXPECT_EQ(contact.GetObjectResult(), Unknown);
  EXPECT_STREQ(contact.GetCommentString(), Message(476).c_str());
  // The client went away: the server's next send fails and its script ends.
  EXPECT_TRUE(smtp.WaitForFinished(1, 10000));
}

// ------------------------------------------------------------------ flood

struct FloodCase {
  const char* name;
  const char* at;      // the command whose reply floods ("" for the greeting)
  const char* prefix;  // what the flood begins with
  int32_t result;
  const char* pattern = "x";  // what it repeats
};

// What a failure shows of the case.
void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class FloodTest : public SmtpFaults, public testing::WithParamInterface<FloodCase> {};

TEST_P(FloodTest, MegabytesWithoutALineEndAreCutAndNeverHang) {
  const FloodCase& fc = GetParam();
  constexpr size_t kFlood = 64u << 20;  // far more than the socket buffers hold
  ServeMx({{10, "127.0.0.1"}});
  const std::string at = fc.at;
  ServeSmtp(sim::Script().Then([&](sim::ScriptConn& c) {
    auto flood = [&] { return c.Send(fc.prefix) && faults::Flood(c, smtp.stop_fd(), kFlood, fc.pattern); };
    if (at.empty()) {
      flood();
      return false;
    }
    if (!c.Send("220 mx.flood.test\r\n")) return false;
    std::string line;
    while (c.ReadLine(&line)) {
      if (line.rfind(at, 0) == 0) {
        flood();
        return false;
      }
      if (line.rfind("QUIT", 0) == 0) return false;
      if (!c.Send("250 Ok\r\n")) return false;
    }
    return false;
  }));
  const long rss_before = faults::ProcStatus("VmRSS");
  CEmailVerify contact;
  Start(contact, "alice@x.test");
  ASSERT_TRUE(WaitComplete(contact, 20000));
  EXPECT_EQ(contact.GetObjectResult(), fc.result);
  // The reply was cut: 3000 bytes at most for a reply, 295 and "..." in the
  // comment, after the relay's name.
  if (fc.result == Unknown) {
    EXPECT_EQ(std::string(contact.GetCommentString()), Message(466));  // no relay answered
  } else if (std::string(fc.at) == "RCPT") {
    EXPECT_EQ(std::string(contact.GetCommentString()),
              Answered(std::string(fc.prefix) + std::string(295 - std::strlen(fc.prefix), 'x') + "..."));
  }
  EXPECT_LE(std::strlen(contact.GetCommentString()), 620u);
  const char* log = contact.GetLogString();
  ASSERT_NE(log, nullptr);
  EXPECT_LT(std::strlen(log), 16000u);
  // The client dropped the connection instead of reading it all.
  ASSERT_TRUE(smtp.WaitForFinished(1, 10000));
  EXPECT_LT(std::stoull(smtp.vars(0)["flooded"]), kFlood);
  // Nothing of the flood stayed in this process (the kernel's buffers are
  // not counted in the resident set).
  const long rss_after = faults::ProcStatus("VmRSS");
  EXPECT_LT(rss_after - rss_before, 16L * 1024) << rss_before << " kB -> " << rss_after << " kB";
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTest,
    testing::Values(
        // A greeting with no reply code at all: a protocol error.
        FloodCase{"GreetingWithoutCode", "", "", Unknown},
        // A reply line that begins well but never ends is no answer (its
        // tail is never taken for the next reply): the relay failed.
        FloodCase{"EndlessGreeting", "", "220 ", Unknown},
        FloodCase{"EndlessRefusal", "RCPT", "550 ", Unknown},
        FloodCase{"EndlessAcceptance", "RCPT", "250 ", Unknown},
        // The answer is in before the RSET reply floods.
        FloodCase{"EndlessRsetReply", "RSET", "250 ", Exist},
        // Lines that all say more follows: the reply never ends, so there
        // is no answer (and the rest is never taken for one).
        FloodCase{"EndlessContinuationLines", "RCPT", "", Unknown, "250-2.1.5 more to come\r\n"},
        FloodCase{"EndlessMultiLineGreeting", "", "", Unknown, "220-mx.flood.test\r\n"}),
    [](const testing::TestParamInfo<FloodCase>& p) { return std::string(p.param.name); });

// -------------------------------------------------------------- hang-ups

// The dialogue of a mailbox server that knows alice, as a list of events;
// the server hangs up just before event `close_at`.
enum Event {
  kGreet, kReadHelo, kAnswerHelo, kReadMail, kAnswerMail, kReadRcpt, kAnswerRcpt,
  kReadRset, kAnswerRset, kReadQuit, kAnswerQuit, kEvents
};

sim::Script HangUpBefore(int close_at) {
  sim::Script s;
  const std::vector<std::pair<Event, std::string>> plan = {
      {kGreet, "220 mx.test ready\r\n"}, {kReadHelo, "HELO"},      {kAnswerHelo, "250 mx.test\r\n"},
      {kReadMail, "MAIL FROM:"},         {kAnswerMail, "250 Ok\r\n"}, {kReadRcpt, "RCPT TO:"},
      {kAnswerRcpt, "250 2.1.5 Ok\r\n"},   {kReadRset, "RSET"},      {kAnswerRset, "250 Ok\r\n"},
      {kReadQuit, "QUIT"},               {kAnswerQuit, "221 Bye\r\n"}};
  for (const auto& [event, text] : plan) {
    if (event == close_at) return s.Close();
    bool read = event == kReadHelo || event == kReadMail || event == kReadRcpt || event == kReadRset ||
                event == kReadQuit;
    if (read) {
      s.Then(sim::smtp::ExpectCommand(text));
    } else {
      s.Send(text);
    }
  }
  return s.Close();
}

TEST_F(SmtpFaults, HangUpAfterEachStepInTurn) {
  static const char* kNames[] = {"before the greeting", "after the greeting", "on HELO",
                                 "after the HELO reply", "on MAIL FROM", "after the MAIL FROM reply",
                                 "on RCPT TO", "after the RCPT TO reply", "on RSET",
                                 "after the RSET reply", "on QUIT", "after the QUIT reply"};
  ServeMx({{10, "127.0.0.1"}});
  for (int close_at = kGreet; close_at <= kEvents; ++close_at) {
    SCOPED_TRACE(kNames[close_at]);
    sim::TcpScriptServer server;
    server.AddScript(HangUpBefore(close_at));
    ASSERT_TRUE(server.Start("127.0.0.1"));
    SetDefaultSmtpPort(server.port());
    {
    CEmailVerify contact;
    Start(contact, "alice@x.test");
    ASSERT_TRUE(WaitComplete(contact));
    EXPECT_EQ(contact.GetObjectStatus(), Complete);
    if (close_at <= kAnswerRcpt) {
      // No answer to RCPT TO: no dialogue was completed.
      EXPECT_EQ(contact.GetObjectResult(), Unknown);
      EXPECT_EQ(std::string(contact.GetCommentString()), Message(466));
    } else {
      // The answer was in; what the server does afterwards changes nothing.
      EXPECT_EQ(contact.GetObjectResult(), Exist);
      EXPECT_EQ(std::string(contact.GetCommentString()), Answered("250 2.1.5 Ok"));
    }
    EXPECT_TRUE(server.WaitForFinished(1));
    EXPECT_TRUE(server.failures().empty()) << server.failures()[0];
    }
    // The record is gone, and with it its finished engine.
    EXPECT_TRUE(WaitUntil([] { return VerifyEmail::LiveCount() == 0; }));
  }
}

TEST_F(SmtpFaults, HangUpAfterTheFirstAnswerOfAGroup) {
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(HangUpBefore(kReadRset));  // the second RCPT TO finds the line gone
  CEmailVerify alice, bob, carol;
  ASSERT_EQ(bob.SetEmail("bob@x.test", nullptr, nullptr, 2), 1);
  ASSERT_EQ(carol.SetEmail("carol@x.test", nullptr, nullptr, 3), 1);
  Start(alice, "alice@x.test", {&bob, &carol});
  ASSERT_TRUE(WaitComplete(alice));
  EXPECT_EQ(alice.GetObjectResult(), Exist);
  // The members were never answered: back to Ready, to be checked again.
  ASSERT_TRUE(WaitUntil([&] { return bob.GetObjectStatus() != Checking && carol.GetObjectStatus() != Checking; }));
  EXPECT_EQ(bob.GetObjectStatus(), Ready);
  EXPECT_EQ(carol.GetObjectStatus(), Ready);
}

}  // namespace
}  // namespace check_test

// ------------------------------------------------------ connect that hangs

namespace check_test {
namespace {

class HangingConnect : public SmtpFaults, public testing::WithParamInterface<bool> {};  // true: time-out

TEST_P(HangingConnect, TheStopOrTheTimeoutEndsIt) {
  sim::BlackholeListener listener;
  if (!listener.Start("127.0.0.1")) GTEST_SKIP() << "this kernel completes connects to a full queue";
  settings.Timeout = 1;
  SetSmtpTimeouts(3600000, 3600000, 3600000);  // the check's own time-out comes first
  platform::VirtualClock clock(100);
  ServeMx({{10, "127.0.0.1"}});
  SetDefaultSmtpPort(listener.port());
  const long threads_before = faults::ProcStatus("Threads");
  {
    CEmailVerify contact;
    Start(contact, "alice@x.test");
    // The worker gets as far as the connect and stays there.
    ASSERT_TRUE(WaitUntil([&] {
      const char* log = contact.GetLogString();
      return log != nullptr && std::string(log).find(Message(61)) != std::string::npos;
    }));
    EXPECT_EQ(contact.IsComplete(), 0);
    if (GetParam()) {
      clock.Advance(60001);
      ASSERT_EQ(contact.IsComplete(), 1);
      EXPECT_EQ(contact.GetObjectResult(), Unknown);
      EXPECT_STREQ(contact.GetCommentString(), Message(476).c_str());
    } else {
      contact.Stop();
      EXPECT_EQ(contact.GetObjectStatus(), Ready);
    }
    // The worker has left the connect.
    EXPECT_TRUE(WaitUntil([&] { return faults::ProcStatus("Threads") < threads_before + 1; }, 5000));
  }
}

INSTANTIATE_TEST_SUITE_P(Ends, HangingConnect, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "Timeout" : "Stop"; });

}  // namespace
}  // namespace check_test

namespace check_test {
namespace {

// Many checks against the full listener, each stopped hard at a random
// moment soon after its start: whether the stop meets the worker before,
// inside or after its connect, every worker leaves at once (not when the
// kernel gives up on the connect, minutes later).
TEST_F(SmtpFaults, StopsAtRandomMomentsAroundAHangingConnect) {
  sim::BlackholeListener listener;
  if (!listener.Start("127.0.0.1")) GTEST_SKIP() << "this kernel completes connects to a full queue";
  ServeMx({{10, "127.0.0.1"}});
  SetDefaultSmtpPort(listener.port());
  const long threads_before = faults::ProcStatus("Threads");
  std::mt19937 rng(77);
  for (int i = 0; i < 150; ++i) {
    CEmailVerify contact;
    Start(contact, "alice@x.test");
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));  // a random moment
    contact.Stop();
    EXPECT_EQ(contact.GetObjectStatus(), Ready);
  }
  EXPECT_TRUE(WaitUntil([&] { return faults::ProcStatus("Threads") <= threads_before; }, 5000))
      << faults::ProcStatus("Threads") - threads_before << " workers still there";
}

}  // namespace
}  // namespace check_test
