// The verification worker and driver against scripted DNS and SMTP servers
// on loopback: the DNS outcomes, the walk over the relays, the routing of
// log lines, the final notification, and the stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "frame/string_resource.h"
#include "platform/clock.h"
#include "tests/engine/check_fixture.h"
#include "verdict/catch_all_cache.h"
#include "verdict/features.h"

namespace check_test {
namespace {

// A string callback that has every text but the one of the SMTP protocol
// error (message 73), as a language table with a gap would.
StringCallback saved_callback_ = nullptr;
int WithoutProtocolErrorText(void* module, uint32_t id, char* buffer, int size) {
  if (id == 73u + static_cast<uint32_t>(languageOffset)) {
    if (size > 0) buffer[0] = '\0';
    return 0;
  }
  if (saved_callback_ != nullptr) return saved_callback_(module, id, buffer, size);
  return LoadResourceString(module, id, buffer, size);
}

using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Everything the engine reported, for one test at a time.
class Recorder {
 public:
  struct Event {
    CM_email* record;
    int final_flag;
    std::string text;
  };
  Recorder() { current_ = this; }
  ~Recorder() { current_ = nullptr; }

  static void Callback(CM_email* record, int final_flag, const char* text) {
    Recorder* r = current_;
    if (r != nullptr) r->Add(record, final_flag, text);
  }
  void Add(CM_email* record, int final_flag, const char* text) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{record, final_flag, text != nullptr ? text : "(null)"});
    cv_.notify_all();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    events_.clear();
  }
  bool WaitFinal(int timeout_ms = 10000) {
    return WaitFor([](const Event& e) { return e.final_flag != 0; }, timeout_ms);
  }
  bool WaitLine(const std::string& text, int timeout_ms = 10000) {
    return WaitFor([&](const Event& e) { return e.text == text; }, timeout_ms);
  }
  bool WaitFor(const std::function<bool(const Event&)>& match, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (const Event& e : events_) {
        if (match(e)) return true;
      }
      return false;
    });
  }
  std::vector<Event> events() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return events_.size();
  }
  // The lines (flag 0) one record received, in order.
  std::vector<std::string> LinesOf(CM_email* record) const {
    std::vector<std::string> lines;
    for (const Event& e : events()) {
      if (e.record == record && e.final_flag == 0) lines.push_back(e.text);
    }
    return lines;
  }
  int Finals() const {
    int n = 0;
    for (const Event& e : events()) n += e.final_flag != 0;
    return n;
  }

 private:
  static inline Recorder* current_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A slot table like a record's: owners are stand-in addresses that the
// engine hands back but never follows.
class Table {
 public:
  explicit Table(std::vector<std::string> addresses)
      : addresses_(std::move(addresses)),
        replies_(addresses_.size()),
        owners_(addresses_.size()),
        slots_(addresses_.size()) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].owner = owner(static_cast<int>(i));
      slots_[i].reply = replies_[i].data();
      slots_[i].reply[0] = 'x';  // Begin empties it
      slots_[i].reply[1] = '\0';
      slots_[i].address = addresses_[i].c_str();
      slots_[i].code = 7;  // Begin sets -1
    }
  }
  CM_email* owner(int i) { return reinterpret_cast<CM_email*>(&owners_[static_cast<size_t>(i)]); }
  BulkSlot* data() { return slots_.data(); }
  int size() const { return static_cast<int>(slots_.size()); }
  BulkSlot& operator[](int i) { return slots_[static_cast<size_t>(i)]; }
  std::string reply(int i) const { return slots_[static_cast<size_t>(i)].reply; }

 private:
  std::vector<std::string> addresses_;
  std::vector<std::array<char, BulkSlot::kReplySize>> replies_;
  std::vector<std::array<char, 16>> owners_;
  std::vector<BulkSlot> slots_;
};

class EngineTest : public CheckTest {
 protected:
  void TearDown() override {
    VerifyEmail::Delete(engine);
    engine = nullptr;
    CheckTest::TearDown();
  }
  int Begin(Table& table) {
    if (engine == nullptr) engine = new VerifyEmail();
    return engine->Begin(&Recorder::Callback, settings.YourEmail, settings.YourDomain,
                         settings.PrimaryDNS, settings.SecondaryDNS, settings.DontUseCache,
                         table.size(), table.data());
  }
  // Runs one check to its final notification.
  void Run(Table& table) {
    ASSERT_EQ(Begin(table), 1);
    ASSERT_TRUE(recorder.WaitFinal());
    ASSERT_TRUE(WaitUntil([&] { return engine->IsFinished() == 1; }));
  }
  std::string Via(const std::string& relay) { return Formatted(461, relay.c_str()); }

  Recorder recorder;
  VerifyEmail* engine = nullptr;
};

TEST_F(EngineTest, BeginRefusesAnEmptyTableAndASecondStart) {
  ServeDns(scripted_dns::SilentScript());
  Table table({"bob@x.test"});
  engine = new VerifyEmail();
  EXPECT_EQ(engine->Begin(&Recorder::Callback, "", "", "", "", 1, 1, nullptr), 0);
  EXPECT_EQ(engine->Begin(&Recorder::Callback, "", "", "", "", 1, 0, table.data()), 0);
  EXPECT_EQ(engine->IsRunning(), 0);

  ASSERT_EQ(Begin(table), 1);
  EXPECT_EQ(engine->IsRunning(), 1);
  EXPECT_EQ(Begin(table), 0);  // while the worker runs
  EXPECT_EQ(table[0].code, -1);
  EXPECT_EQ(table.reply(0), "");
  engine->HardStop();
  EXPECT_EQ(engine->IsRunning(), 0);
  EXPECT_EQ(Begin(table), 0);  // an engine serves one check
}

TEST_F(EngineTest, DefiniteDnsAnswerGivesTheWholeGroupNotExistDnsWithoutSmtp) {
  ServeDns(scripted_dns::RcodeScript(3));  // NXDOMAIN; no secondary server
  ServeMailboxes({});
  Table table({"a@gone.test", "b@gone.test", "c@gone.test"});
  Run(table);

  EXPECT_EQ(engine->result, NotExistDns);
  std::string expected = Message(98) + ": \"" + Message(83) + "\".";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table[i].code, NotExistDns) << i;
    EXPECT_EQ(table.reply(i), expected) << i;
  }
  EXPECT_EQ(recorder.Finals(), 1);
  std::vector<Recorder::Event> events = recorder.events();
  EXPECT_EQ(events.back().record, table.owner(0));
  EXPECT_EQ(events.back().final_flag, 1);
  EXPECT_EQ(events.back().text, "");
  EXPECT_EQ(smtp.connections(), 0);
  // DNS lines went to every record of the group.
  EXPECT_EQ(recorder.LinesOf(table.owner(1)), recorder.LinesOf(table.owner(0)));
  EXPECT_THAT(recorder.LinesOf(table.owner(0)), testing::Contains(Message(91)));
}

TEST_F(EngineTest, DnsWithoutDefiniteAnswerGivesOnlyTheMasterAResult) {
  ServeDns(scripted_dns::RcodeScript(2));  // SERVFAIL
  Table table({"a@x.test", "b@x.test", "c@x.test"});
  Run(table);

  EXPECT_EQ(engine->result, Unknown);
  EXPECT_EQ(table[0].code, Unknown);
  EXPECT_EQ(table.reply(0), Message(98) + ": \"" + Message(82) + "\".");
  EXPECT_EQ(table[1].code, -1);
  EXPECT_EQ(table[2].code, -1);
  EXPECT_EQ(recorder.Finals(), 1);
}

TEST_F(EngineTest, ThreeRelaysFirstTwoUnreachable) {
  ServeMx({{10, "127.0.0.2"}, {20, "127.0.0.3"}, {30, "127.0.0.1"}});
  ServeMailboxes({{"bob@x.test", "250 2.1.5 Ok"}});
  Table table({"bob@x.test"});
  Run(table);

  std::vector<std::string> lines = recorder.LinesOf(table.owner(0));
  EXPECT_THAT(lines, testing::Contains(Formatted(465, 3) +
                                       " (127.0.0.2 [10], 127.0.0.3 [20], 127.0.0.1 [30])"));
  int via = 0;
  for (const std::string& line : lines) via += line.rfind("Check via ", 0) == 0;
  EXPECT_EQ(via, 3);
  EXPECT_THAT(lines, testing::Contains(Via("127.0.0.3")));
  EXPECT_EQ(table[0].code, Exist);
  EXPECT_EQ(table.reply(0), "127.0.0.1 \"250 2.1.5 Ok\"");
  EXPECT_EQ(smtp.connections(), 1);
}

TEST_F(EngineTest, OnlyOneSmtpTriesTheFirstRelayOnly) {
  settings.OnlyOneSmtp = 1;
  ServeMx({{10, "127.0.0.2"}, {20, "127.0.0.1"}});
  ServeMailboxes({{"bob@x.test", "250 Ok"}});
  Table table({"bob@x.test"});
  Run(table);

  EXPECT_EQ(table[0].code, Unknown);
  EXPECT_EQ(table.reply(0), Message(466));
  EXPECT_THAT(recorder.LinesOf(table.owner(0)), Not(testing::Contains(Via("127.0.0.1"))));
  EXPECT_EQ(smtp.connections(), 0);
}

TEST_F(EngineTest, TheCheckReadsItsOwnCopyOfTheSettings) {
  // The copy is taken when the engine is made; a change to the process's
  // settings afterwards does not reach the check, a change to the copy does.
  ServeMx({{10, "127.0.0.2"}, {20, "127.0.0.1"}});
  ServeMailboxes({{"bob@x.test", "250 Ok"}});
  engine = new VerifyEmail();
  EXPECT_EQ(&engine->smtp.config(), &engine->check_settings);
  EXPECT_EQ(&engine->DNSClient::config(), &engine->check_settings);
  settings.OnlyOneSmtp = 1;
  Table table({"bob@x.test"});
  Run(table);
  EXPECT_EQ(table[0].code, Exist);  // the second relay was asked

  VerifyEmail::Delete(engine);
  engine = new VerifyEmail();
  settings.OnlyOneSmtp = 0;
  engine->check_settings.OnlyOneSmtp = 1;
  recorder.Clear();
  Table only_first({"bob@x.test"});
  Run(only_first);
  EXPECT_EQ(only_first[0].code, Unknown);
  EXPECT_EQ(only_first.reply(0), Message(466));
}

TEST_F(EngineTest, UndeterminedAnswerEndsTheWalk) {
  ServeMx({{10, "127.0.0.1"}, {20, "127.0.0.2"}});
  ServeMailboxes({{"bob@x.test", "450 4.2.0 Try later"}});
  Table table({"bob@x.test"});
  Run(table);

  EXPECT_EQ(table[0].code, Unknown);
  EXPECT_EQ(table.reply(0), "127.0.0.1 \"450 4.2.0 Try later\"");
  EXPECT_THAT(recorder.LinesOf(table.owner(0)), Not(testing::Contains(Via("127.0.0.2"))));
}

TEST_F(EngineTest, GroupOfThreeInOneSession) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok a"}, {"b@x.test", "550 5.1.1 No b"}, {"c@x.test", "251 Ok c"}});
  Table table({"a@x.test", "b@x.test", "c@x.test"});
  Run(table);

  EXPECT_EQ(table[0].code, Exist);
  EXPECT_EQ(table[1].code, NotExistSmtp);
  EXPECT_EQ(table[2].code, Exist);
  EXPECT_EQ(table.reply(1), "127.0.0.1 \"550 5.1.1 No b\"");
  EXPECT_EQ(Commands(),
            "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n"
            "RCPT TO:<b@x.test>\nRCPT TO:<c@x.test>\nRSET\nQUIT\n");
  EXPECT_EQ(smtp.connections(), 1);

  // Each question and its answer went to that address's record only; the
  // session's lines to all three.
  std::vector<std::string> b_lines = recorder.LinesOf(table.owner(1));
  EXPECT_THAT(b_lines, testing::Contains("RCPT TO:<b@x.test>"));
  EXPECT_THAT(b_lines, testing::Contains("550 5.1.1 No b"));
  EXPECT_THAT(b_lines, Not(testing::Contains("RCPT TO:<a@x.test>")));
  EXPECT_THAT(b_lines, testing::Contains("MAIL FROM:<verifier@client.test>"));
  EXPECT_THAT(b_lines, testing::Contains("QUIT"));
  EXPECT_THAT(recorder.LinesOf(table.owner(0)), Not(testing::Contains("RCPT TO:<b@x.test>")));
}

// With the extended dialogue the driver hands the group to the session
// before it opens, so that a server that lists PIPELINING gets MAIL FROM and
// every RCPT TO in one write; the results are those of the classic walk.
TEST_F(EngineTest, GroupOfThreeInOneWriteWithTheExtendedDialogue) {
  SetExtendedSmtpDialogue(1);
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script()
                .Send(sim::smtp::Line("220 mx ready"))
                .Then(sim::smtp::ExpectCommand("EHLO client.test"))
                .Send(sim::smtp::Line(sim::smtp::EhloReply({"PIPELINING"})))
                .Then([](sim::ScriptConn& c) {
                  // The whole group before any reply.
                  std::string group;
                  for (std::string more; group.size() < 90 && c.ReadSome(&more);) group += more;
                  c.vars["group"] = group;
                  return true;
                })
                .Send("250 Ok\r\n250 Ok a\r\n550 5.1.1 No b\r\n251 Ok c\r\n")
                .ExpectLine("RSET")
                .Send(sim::smtp::Line("250 Ok"))
                .ExpectLine("QUIT")
                .Close());
  Table table({"a@x.test", "b@x.test", "c@x.test"});
  Run(table);
  SetExtendedSmtpDialogue(0);

  EXPECT_EQ(table[0].code, Exist);
  EXPECT_EQ(table[1].code, NotExistSmtp);
  EXPECT_EQ(table[2].code, Exist);
  EXPECT_EQ(table.reply(1), "127.0.0.1 \"550 5.1.1 No b\"");
  ASSERT_TRUE(smtp.WaitForFinished(1));
  EXPECT_EQ(smtp.vars(0)["group"],
            "MAIL FROM:<verifier@client.test>\r\nRCPT TO:<a@x.test>\r\nRCPT TO:<b@x.test>\r\n"
            "RCPT TO:<c@x.test>\r\n");
  EXPECT_THAT(smtp.failures(), testing::IsEmpty());
  std::vector<std::string> b_lines = recorder.LinesOf(table.owner(1));
  EXPECT_THAT(b_lines, testing::Contains("RCPT TO:<b@x.test>"));
  EXPECT_THAT(b_lines, Not(testing::Contains("RCPT TO:<a@x.test>")));
}

// The catch-all probe a group may need goes with the pipelined group; its
// reply is taken when the driver asks it, with no command sent on its own.
TEST_F(EngineTest, CatchAllProbeGoesWithThePipelinedGroup) {
  SetExtendedSmtpDialogue(1);
  const uint32_t features = verdict::Features();
  verdict::SetFeatures(verdict::kCatchAllProbe);
  verdict::CatchAllCache::Global().Flush();
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script()
                .Send(sim::smtp::Line("220 mx ready"))
                .Then(sim::smtp::ExpectCommand("EHLO client.test"))
                .Send(sim::smtp::Line(sim::smtp::EhloReply({"PIPELINING"})))
                .Then(sim::smtp::ExpectCommand("MAIL FROM:"))
                .Then(sim::smtp::ExpectCommand("RCPT TO:<a@x.test>"))
                .Then(sim::smtp::ExpectCommand("RCPT TO:<b@x.test>"))
                .Then(sim::smtp::ExpectCommand("RCPT TO:<zz"))
                .Send("250 Ok\r\n250 Ok a\r\n550 5.1.1 No b\r\n550 5.1.1 No such user\r\n")
                .ExpectLine("RSET")
                .Send(sim::smtp::Line("250 Ok"))
                .ExpectLine("QUIT")
                .Close());
  Table table({"a@x.test", "b@x.test"});
  Run(table);
  SetExtendedSmtpDialogue(0);
  verdict::SetFeatures(features);

  EXPECT_EQ(table[0].code, Exist);
  EXPECT_EQ(table[1].code, NotExistSmtp);
  ASSERT_TRUE(smtp.WaitForFinished(1));
  EXPECT_THAT(smtp.failures(), testing::IsEmpty());
  // The probe's reply reached a's log, after the probe's notice.
  std::vector<std::string> a_lines = recorder.LinesOf(table.owner(0));
  EXPECT_THAT(a_lines, testing::Contains("550 5.1.1 No such user"));
  EXPECT_EQ(verdict::CatchAllCache::Global().Lookup("x.test", "127.0.0.1"), verdict::CatchAll::kNo);
}

TEST_F(EngineTest, ConnectionBrokenAfterTheFirstAnswer) {
  ServeMx({{10, "127.0.0.1"}, {20, "127.0.0.1"}});
  ServeSmtp(SessionOpened()
                .Then(sim::smtp::ExpectCommand("RCPT TO:<a@x.test>"))
                .Send(sim::smtp::Line("250 Ok a"))
                .Close());
  Table table({"a@x.test", "b@x.test", "c@x.test"});
  Run(table);

  EXPECT_EQ(table[0].code, Exist);
  EXPECT_EQ(table.reply(0), "127.0.0.1 \"250 Ok a\"");
  EXPECT_EQ(table[1].code, -1);
  EXPECT_EQ(table[2].code, -1);
  EXPECT_EQ(table.reply(1), Message(466));
  EXPECT_EQ(table.reply(2), Message(466));
  EXPECT_EQ(smtp.connections(), 1);  // the completed session ended the walk
  for (const Recorder::Event& e : recorder.events()) {
    EXPECT_NE(e.text, "QUIT");
    EXPECT_NE(e.text, "RSET");
  }
}

TEST_F(EngineTest, FirstQuestionFailedTriesTheNextRelay) {
  // The first relay takes the session and drops the line on the first
  // RCPT TO: that session is lost (no RSET, no QUIT) and the second relay
  // asks the whole group again.
  ServeMx({{10, "127.0.0.1"}, {20, "127.0.0.1"}});
  smtp.AddScript(SessionOpened().Then(sim::smtp::ExpectCommand("RCPT TO:<a@x.test>")).Close());
  ServeMailboxes({{"a@x.test", "250 Ok a"}});
  Table table({"a@x.test", "b@x.test"});
  Run(table);

  EXPECT_EQ(smtp.connections(), 2);
  EXPECT_EQ(Commands(0), "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n");
  EXPECT_EQ(Commands(1),
            "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n"
            "RCPT TO:<b@x.test>\nRSET\nQUIT\n");
  EXPECT_EQ(table[0].code, Exist);
  EXPECT_EQ(table[1].code, NotExistSmtp);
  EXPECT_EQ(table.reply(0), "127.0.0.1 \"250 Ok a\"");
  EXPECT_EQ(table.reply(1), "127.0.0.1 \"550 5.1.1 User unknown\"");
  std::vector<std::string> lines = recorder.LinesOf(table.owner(0));
  int via = 0;
  for (const std::string& line : lines) via += line == Via("127.0.0.1");
  EXPECT_EQ(via, 2);
  EXPECT_THAT(lines, testing::Contains(Message(72)));
}

TEST_F(EngineTest, RefusedSessionWithoutWordsGivesEveryAddressTheRelayLine) {
  // A refusal whose comment is empty (here: a language without text for
  // the protocol error) leaves every address the line that named the relay.
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(HeloRefused());
  saved_callback_ = control.stringCallback;
  control.stringCallback = &WithoutProtocolErrorText;
  Table table({"a@x.test", "b@x.test"});
  Run(table);
  control.stringCallback = saved_callback_;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(table[i].code, Unknown) << i;
    EXPECT_EQ(table.reply(i), "127.0.0.1 \"" + Via("127.0.0.1") + "\"") << i;
  }
}

TEST_F(EngineTest, RefusedSessionGivesEveryAddressTheServersWords) {
  ServeMx({{10, "127.0.0.1"}});
  const std::string greeting =
      "554 mx.test no longer accepts connections from dynamically assigned addresses";
  ServeSmtp(sim::Script().Send(sim::smtp::Line(greeting)).Then(sim::smtp::WaitClientClose()));
  Table table({"a@x.test", "b@x.test"});
  Run(table);

  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(table[i].code, Unknown) << i;
    EXPECT_EQ(table.reply(i), "127.0.0.1 \"" + greeting + "\"") << i;
  }
}

TEST_F(EngineTest, RefusedHeloGivesEveryAddressMessage73) {
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(HeloRefused());
  Table table({"a@x.test", "b@x.test"});
  Run(table);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(table[i].code, Unknown);
    EXPECT_EQ(table.reply(i), "127.0.0.1 \"" + Message(73) + "\"");
  }
}

TEST_F(EngineTest, NoRelayAnswers) {
  ServeMx({{10, "127.0.0.2"}, {20, "127.0.0.3"}});
  Table table({"a@x.test", "b@x.test"});
  Run(table);
  EXPECT_EQ(table[0].code, Unknown);
  EXPECT_EQ(table[1].code, -1);
  EXPECT_EQ(table.reply(0), Message(466));
  EXPECT_EQ(table.reply(1), Message(466));
}

TEST_F(EngineTest, SoftStopWhileDnsWaits) {
  ServeDns(scripted_dns::SilentScript());
  Table table({"a@x.test", "b@x.test"});
  ASSERT_EQ(Begin(table), 1);
  ASSERT_TRUE(dns->WaitForQueries(1, std::chrono::milliseconds(5000)));
  engine->SignalStop();
  ASSERT_TRUE(WaitUntil([&] { return engine->IsRunning() == 0; }));
  size_t seen = recorder.size();
  EXPECT_EQ(recorder.Finals(), 0);
  EXPECT_EQ(table[0].code, -1);
  EXPECT_EQ(table[1].code, -1);
  EXPECT_EQ(engine->IsFinished(), 0);
  engine->HardStop();
  EXPECT_EQ(recorder.size(), seen);
}

TEST_F(EngineTest, HardStopDuringADialogueEndsEveryNotification) {
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script().Send(sim::smtp::Line("220 mx ready")).Silent());
  Table table({"a@x.test"});
  ASSERT_EQ(Begin(table), 1);
  ASSERT_TRUE(recorder.WaitLine("HELO client.test"));
  engine->HardStop();
  EXPECT_EQ(engine->IsRunning(), 0);
  size_t seen = recorder.size();
  // The worker leaves by itself: its engine is freed once Delete dropped the
  // record's reference.
  VerifyEmail::Delete(engine);
  engine = nullptr;
  ASSERT_TRUE(WaitUntil([] { return VerifyEmail::LiveCount() == 0; }));
  EXPECT_EQ(recorder.size(), seen);
  EXPECT_EQ(table[0].code, -1);
}

TEST_F(EngineTest, StopBetweenQuestions) {
  // The relay answers the first question, takes the second and holds it;
  // the stop comes while the worker waits for that answer. The third
  // question is never sent, nor RSET or QUIT.
  std::atomic<bool> second_asked{false};
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(SessionOpened()
                .Then(sim::smtp::ExpectCommand("RCPT TO:<a@x.test>"))
                .Send(sim::smtp::Line("250 Ok a"))
                .Then(sim::smtp::ExpectCommand("RCPT TO:<b@x.test>"))
                .Then([&second_asked](sim::ScriptConn&) {
                  second_asked = true;
                  return true;
                })
                .Then(sim::smtp::ReadCommand())  // whatever comes next, if anything
                .Then(sim::smtp::WaitClientClose()));
  Table table({"a@x.test", "b@x.test", "c@x.test"});
  ASSERT_EQ(Begin(table), 1);
  ASSERT_TRUE(WaitUntil([&] { return second_asked.load(); }));
  engine->SignalStop();
  ASSERT_TRUE(WaitUntil([&] { return engine->IsRunning() == 0; }));
  EXPECT_EQ(Commands(), "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n"
                        "RCPT TO:<b@x.test>\n");
  EXPECT_EQ(recorder.Finals(), 0);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(table[i].code, -1) << i;  // a stopped check leaves the table alone
    EXPECT_EQ(table.reply(i), "") << i;
  }
}

// Many engines at once, each stopped softly, hard, or not at all, at a
// random moment: no notification reaches a record after its hard stop, every
// unstopped check delivers exactly one final notification, every worker
// leaves and frees its engine.
class ManyEngines : public EngineTest {};

std::atomic<int> late_notifications{0};
std::vector<std::atomic<int>>* hard_stopped = nullptr;   // by owner index
std::vector<std::atomic<int>>* finals = nullptr;
std::array<char, 1>* owner_base = nullptr;

void CountingCallback(CM_email* record, int final_flag, const char* /*text*/) {
  size_t i = static_cast<size_t>(reinterpret_cast<std::array<char, 1>*>(record) - owner_base);
  if ((*hard_stopped)[i].load() != 0) late_notifications.fetch_add(1);
  if (final_flag != 0) (*finals)[i].fetch_add(1);
}

TEST_F(ManyEngines, RandomStopsNeverNotifyLate) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"yes@x.test", "250 Ok"}});
  constexpr int kEngines = 120;
  std::vector<std::array<char, 1>> owners(kEngines);
  std::vector<std::atomic<int>> stopped_flags(kEngines);
  std::vector<std::atomic<int>> final_counts(kEngines);
  owner_base = owners.data();
  hard_stopped = &stopped_flags;
  finals = &final_counts;
  late_notifications = 0;

  std::vector<std::array<char, BulkSlot::kReplySize>> replies(kEngines);
  std::vector<BulkSlot> slots(kEngines);
  std::vector<VerifyEmail*> engines(kEngines);
  std::mt19937 rng(12345);
  std::vector<int> plan(kEngines);  // 0 run, 1 hard stop, 2 soft then hard
  for (int i = 0; i < kEngines; ++i) {
    slots[i] = BulkSlot{reinterpret_cast<CM_email*>(&owners[i]), replies[i].data(),
                        (i % 2) ? "yes@x.test" : "no@x.test", -1, {}};
    engines[i] = new VerifyEmail();
    ASSERT_EQ(engines[i]->Begin(&CountingCallback, settings.YourEmail, settings.YourDomain,
                                settings.PrimaryDNS, "", 1, 1, &slots[i]),
              1);
    plan[i] = static_cast<int>(rng() % 3);
    if (plan[i] != 0 && rng() % 2) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
    if (plan[i] == 1) {
      engines[i]->HardStop();
      stopped_flags[i] = 1;
      VerifyEmail::Delete(engines[i]);  // while the worker may still run
      engines[i] = nullptr;
    } else if (plan[i] == 2) {
      engines[i]->SignalStop();
      stopped_flags[i] = 1;
    }
  }
  for (int i = 0; i < kEngines; ++i) {
    if (plan[i] == 0) {
      ASSERT_TRUE(WaitUntil([&] { return final_counts[i].load() == 1; })) << i;
      EXPECT_EQ(slots[i].code, (i % 2) ? Exist : NotExistSmtp) << i;
    } else if (plan[i] == 2) {
      ASSERT_TRUE(WaitUntil([&] { return engines[i]->IsRunning() == 0; })) << i;
      engines[i]->HardStop();
    }
    VerifyEmail::Delete(engines[i]);
  }
  ASSERT_TRUE(WaitUntil([] { return VerifyEmail::LiveCount() == 0; }));
  EXPECT_EQ(late_notifications.load(), 0);
  for (int i = 0; i < kEngines; ++i) EXPECT_LE(final_counts[i].load(), 1) << i;
  hard_stopped = nullptr;
  finals = nullptr;
}

}  // namespace
// The end of a session waits for the RSET reply only within what is left
// of the check's time limit, less a margin for delivering the answers.
TEST_F(EngineTest, TheEndOfASessionWaitsOnlyWithinTheTimeLeft) {
  platform::VirtualClock clock(1000);
  engine = new VerifyEmail();
  engine->begin_tick = clock.Now();
  engine->check_settings.Timeout = 1;  // a record's limit, in minutes
  EXPECT_EQ(engine->EndOfSessionWaitMs(), 55000u);
  clock.Advance(50000);
  EXPECT_EQ(engine->EndOfSessionWaitMs(), 5000u);
  clock.Advance(5000);
  EXPECT_EQ(engine->EndOfSessionWaitMs(), 0u);
  clock.Advance(600000);
  EXPECT_EQ(engine->EndOfSessionWaitMs(), 0u);
  engine->check_settings.Timeout = 0;  // none
  EXPECT_EQ(engine->EndOfSessionWaitMs(), SMTPClient::kNoWaitBound);
  // A host's own limit wins over the settings' (0: none).
  engine->begin_tick = clock.Now();
  engine->check_limit_ms = 20000;
  EXPECT_EQ(engine->EndOfSessionWaitMs(), 15000u);
  engine->check_limit_ms = 0;
  engine->check_settings.Timeout = 1;
  EXPECT_EQ(engine->EndOfSessionWaitMs(), SMTPClient::kNoWaitBound);
}

}  // namespace check_test
