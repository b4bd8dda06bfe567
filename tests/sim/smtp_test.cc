// The world's SMTP exchangers, spoken to over plain sockets: every
// behaviour's replies, greylisting, latency, counters.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sim/world/mail_world.h"
#include "sim/world/smtp_session.h"
#include "sim/world/world_json.h"
#include "tests/sim/sim_clients.h"

namespace mailsim {
namespace {

using mailsim_test::SmtpClient;
using Clock = std::chrono::steady_clock;

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

using mailsim_test::WaitFor;

class SmtpWorld : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    WorldSpec spec;
    std::string error;
    ASSERT_TRUE(LoadWorldFile(MAILSIM_EXAMPLE_WORLD, &spec, &error)) << error;
    world_ = new MailWorld();
    ASSERT_TRUE(world_->Start(spec, {}, &error)) << error;
  }
  static void TearDownTestSuite() {
    delete world_;
    world_ = nullptr;
  }

  // The first exchanger of a domain.
  static std::string ExchangerOf(const std::string& domain) {
    return world_->world()->FindDomain(domain)->mx.at(0).host;
  }

  // Connects to the domain's exchanger, reads the greeting and says HELO
  // and MAIL FROM; returns the MAIL FROM reply.
  static std::string Open(SmtpClient& c, const std::string& domain,
                          const std::string& sender = "checker@client.test") {
    if (!c.Connect(ExchangerOf(domain), world_->smtp_port())) return "connect failed";
    std::string greeting = c.ReadReply();
    if (!StartsWith(greeting, "220")) return greeting;
    std::string helo = c.Command("HELO client.test");
    if (!StartsWith(helo, "250")) return helo;
    return c.Command("MAIL FROM:<" + sender + ">");
  }

  static MailWorld* world_;
};

MailWorld* SmtpWorld::world_ = nullptr;

TEST_F(SmtpWorld, VerificationDialogueOfTheLibrarysShape) {
  CounterSnapshot before = world_->counters();
  SmtpClient c;
  ASSERT_TRUE(c.Connect(ExchangerOf("alpha.test"), world_->smtp_port()));
  std::string greeting = c.ReadReply();
  EXPECT_TRUE(StartsWith(greeting, "220 mx-127-0-0-")) << greeting;
  EXPECT_EQ(c.Command("HELO localhost"), "250 " + greeting.substr(4, greeting.find(' ', 4) - 4));
  EXPECT_EQ(c.Command("MAIL FROM:<checker@client.test>"), "250 2.1.0 Ok");
  EXPECT_EQ(c.Command("RCPT TO:<alice@alpha.test>"), "250 2.1.5 Ok");
  EXPECT_EQ(c.Command("RCPT TO:<ALICE@Alpha.Test>"), "250 2.1.5 Ok");  // no regard to case
  std::string unknown = c.Command("RCPT TO:<nobody@alpha.test>");
  EXPECT_TRUE(StartsWith(unknown, "550 5.1.1 <nobody@alpha.test>")) << unknown;
  EXPECT_EQ(c.Command("VRFY alice@alpha.test"), "252 2.0.0 alice@alpha.test");
  EXPECT_TRUE(StartsWith(c.Command("VRFY nobody@alpha.test"), "550"));
  EXPECT_EQ(c.Command("NOOP"), "250 2.0.0 Ok");
  EXPECT_EQ(c.Command("RSET"), "250 2.0.0 Ok");
  // The library sends QUIT and hangs up without waiting for the answer.
  ASSERT_TRUE(c.Send("QUIT"));
  c.Close();

  ASSERT_TRUE(WaitFor(
      [&] { return world_->counters().command(Verb::kQuit) > before.command(Verb::kQuit); }));
  ASSERT_TRUE(WaitFor([&] { return world_->counters().sessions_open == before.sessions_open; }));
  CounterSnapshot after = world_->counters();
  EXPECT_EQ(after.sessions - before.sessions, 1u);
  EXPECT_EQ(after.command(Verb::kHelo) - before.command(Verb::kHelo), 1u);
  EXPECT_EQ(after.command(Verb::kMail) - before.command(Verb::kMail), 1u);
  EXPECT_EQ(after.command(Verb::kRcpt) - before.command(Verb::kRcpt), 3u);
  EXPECT_EQ(after.command(Verb::kVrfy) - before.command(Verb::kVrfy), 2u);
  EXPECT_EQ(after.command(Verb::kRset) - before.command(Verb::kRset), 1u);
  EXPECT_EQ(after.command(Verb::kQuit) - before.command(Verb::kQuit), 1u);
  EXPECT_EQ(after.command(Verb::kData), before.command(Verb::kData));
  // The greeting and one per command; QUIT's is sent too, though nobody reads it.
  EXPECT_EQ(after.replies - before.replies, 11u);
}

TEST_F(SmtpWorld, RecipientRepliesByBehaviour) {
  struct Case {
    const char* domain;   // whose exchanger is asked
    const char* address;  // RCPT TO
    const char* code;
    const char* phrase;  // must appear in the reply, lower case
  } cases[] = {
      {"alpha.test", "bob@alpha.test", "250", "ok"},
      {"catchall.test", "anything.at.all@catchall.test", "250", "ok"},
      {"full.test", "fred@full.test", "552", kOverQuotaPhrase},
      {"full.test", "frida@full.test", "250", "ok"},
      {"full.test", "nobody@full.test", "550", "user unknown"},
      {"alpha.test", "alice@alias.test", "250", "ok"},  // the alias's MX is alpha's
      {"alpha.test", "someone@elsewhere.test", "554", "relay access denied"},
      {"multi.test", "mia@multi.test", "250", "ok"},
      {"slow.test", "nobody@slow.test", "550", "user unknown"},
  };
  for (const Case& c : cases) {
    SmtpClient client;
    ASSERT_EQ(Open(client, c.domain), "250 2.1.0 Ok") << c.domain;
    std::string reply = ToLower(client.Command(std::string("RCPT TO:<") + c.address + ">"));
    EXPECT_TRUE(StartsWith(reply, c.code)) << c.address << ": " << reply;
    EXPECT_NE(reply.find(c.phrase), std::string::npos) << c.address << ": " << reply;
    EXPECT_EQ(client.Command("QUIT"), "221 2.0.0 Bye");
    EXPECT_EQ(client.ReadReply(2000), "");  // and the server hangs up
    EXPECT_TRUE(client.closed());
  }
}

TEST_F(SmtpWorld, ExchangersOfOneDomainAndADeadOne) {
  SmtpClient c;
  ASSERT_TRUE(c.Connect("127.0.0.42", world_->smtp_port()));  // the named MX of multi.test
  EXPECT_EQ(c.ReadReply(), "220 mx.multi.test ESMTP mailsim");
  SmtpClient dead;
  EXPECT_FALSE(dead.Connect("127.0.0.41", world_->smtp_port()));  // published, not served
}

TEST_F(SmtpWorld, BareMailboxesAndAddressLiteralsAreTheExchangersOwnDomain) {
  const std::string own = ExchangerOf("alpha.test");
  SmtpClient c;
  ASSERT_EQ(Open(c, "alpha.test"), "250 2.1.0 Ok");
  // What a client asks for alice@[127.0.0.2]: the mailbox alone.
  EXPECT_EQ(c.Command("RCPT TO:<alice>"), "250 2.1.5 Ok");
  EXPECT_TRUE(StartsWith(c.Command("RCPT TO:<nobody>"), "550"));
  EXPECT_EQ(c.Command("RCPT TO:<bob@[" + own + "]>"), "250 2.1.5 Ok");
  EXPECT_EQ(c.Command("RCPT TO:<bob@" + own + ">"), "250 2.1.5 Ok");
  EXPECT_TRUE(
      StartsWith(c.Command("RCPT TO:<bob@[127.0.0.99]>"), "554"));  // another address: relaying
  EXPECT_EQ(c.Command("VRFY alice"), "252 2.0.0 alice");
}

TEST_F(SmtpWorld, SessionRefusals) {
  {
    SmtpClient c;
    ASSERT_TRUE(c.Connect(ExchangerOf("dynamic.test"), world_->smtp_port()));
    std::string greeting = c.ReadReply();
    EXPECT_TRUE(StartsWith(greeting, "554 ")) << greeting;
    EXPECT_NE(greeting.find(kDynamicPhrase), std::string::npos) << greeting;
    EXPECT_TRUE(StartsWith(c.Command("HELO client.test"), "503"));
    EXPECT_EQ(c.Command("QUIT"), "221 2.0.0 Bye");
  }
  {
    SmtpClient c;
    std::string mail = Open(c, "blocked.test");
    EXPECT_TRUE(StartsWith(mail, "554 5.7.1")) << mail;
    EXPECT_NE(mail.find(kBlocklistDomain), std::string::npos) << mail;
    EXPECT_TRUE(StartsWith(c.Command("RCPT TO:<boris@blocked.test>"), "503"));
  }
}

TEST_F(SmtpWorld, SilentExchangerHearsButNeverSpeaks) {
  CounterSnapshot before = world_->counters();
  SmtpClient c;
  ASSERT_TRUE(c.Connect(ExchangerOf("silent.test"), world_->smtp_port()));
  ASSERT_TRUE(c.Send("HELO client.test"));
  ASSERT_TRUE(WaitFor(
      [&] { return world_->counters().command(Verb::kHelo) > before.command(Verb::kHelo); }));
  // The command has been read and dealt with: had there been an answer it
  // would be on its way already.
  EXPECT_FALSE(c.AnythingWithin(100));
  EXPECT_EQ(world_->counters().replies, before.replies);
}

TEST_F(SmtpWorld, HangUpAtRcpt) {
  SmtpClient c;
  ASSERT_EQ(Open(c, "hangup.test"), "250 2.1.0 Ok");
  ASSERT_TRUE(c.Send("RCPT TO:<hank@hangup.test>"));
  EXPECT_EQ(c.ReadReply(), "");
  EXPECT_TRUE(c.closed());
}

TEST(SmtpHangUp, AtEachPointOfTheDialogue) {
  WorldSpec spec;
  const CloseAt points[] = {CloseAt::kGreeting, CloseAt::kHelo, CloseAt::kMail, CloseAt::kRcpt};
  for (CloseAt at : points) {
    DomainSpec d;
    d.name = std::string(CloseAtName(at)) + ".test";
    d.behaviour = Behaviour::kCloseMidDialogue;
    d.close_at = at;
    spec.domains.push_back(d);
  }
  MailWorld world;
  std::string error;
  ASSERT_TRUE(world.Start(spec, {}, &error)) << error;
  const char* commands[] = {"HELO client.test", "MAIL FROM:<a@client.test>",
                            "RCPT TO:<x@rcpt.test>"};
  for (int i = 0; i < 4; ++i) {
    SmtpClient c;
    ASSERT_TRUE(c.Connect(world.world()->spec().domains[i].mx.at(0).host, world.smtp_port()));
    // Every step before the hang-up is answered; the hang-up comes instead of a reply.
    std::string reply = c.ReadReply();
    if (i == 0) {
      EXPECT_EQ(reply, "");
    } else {
      EXPECT_TRUE(StartsWith(reply, "220")) << i;
    }
    for (int step = 0; step < i - 1; ++step)
      EXPECT_TRUE(StartsWith(c.Command(commands[step]), "250")) << i;
    if (i > 0) {
      EXPECT_EQ(c.Command(commands[i - 1]), "") << CloseAtName(points[i]);
    }
    EXPECT_TRUE(c.closed()) << CloseAtName(points[i]);
  }
}

TEST_F(SmtpWorld, GreylistingPassesOnRetryPerSenderAndRecipient) {
  SmtpClient c;
  ASSERT_EQ(Open(c, "grey.test", "first@client.test"), "250 2.1.0 Ok");
  std::string first = c.Command("RCPT TO:<gina@grey.test>");
  EXPECT_TRUE(StartsWith(first, "450 4.2.0 <gina@grey.test>")) << first;
  EXPECT_NE(first.find("Greylisted"), std::string::npos);
  EXPECT_EQ(c.Command("RCPT TO:<gina@grey.test>"), "250 2.1.5 Ok");  // the retry
  // Unknown mailboxes are refused at once, greylisted or not.
  EXPECT_TRUE(StartsWith(c.Command("RCPT TO:<nobody@grey.test>"), "550"));
  // Another sender starts over (the key is sender and recipient).
  EXPECT_EQ(c.Command("RSET"), "250 2.0.0 Ok");
  EXPECT_EQ(c.Command("MAIL FROM:<second@client.test>"), "250 2.1.0 Ok");
  EXPECT_TRUE(StartsWith(c.Command("RCPT TO:<gina@grey.test>"), "450"));
  // A new session of the first sender is a retry too.
  SmtpClient again;
  ASSERT_EQ(Open(again, "grey.test", "first@client.test"), "250 2.1.0 Ok");
  EXPECT_EQ(again.Command("RCPT TO:<gina@grey.test>"), "250 2.1.5 Ok");
}

TEST(SmtpGreylist, RetryTooSoonIsStillRefused) {
  WorldSpec spec;
  DomainSpec d;
  d.name = "grey.test";
  d.behaviour = Behaviour::kGreylist;
  d.mailboxes = {"gina"};
  d.greylist_retry_after_ms = 60 * 60 * 1000;  // an hour: no test gets there
  spec.domains = {d};
  MailWorld world;
  std::string error;
  ASSERT_TRUE(world.Start(spec, {}, &error)) << error;
  for (int attempt = 0; attempt < 3; ++attempt) {
    SmtpClient c;
    ASSERT_TRUE(
        c.Connect(FormatIpv4(world.world()->exchangers().at(0).address), world.smtp_port()));
    ASSERT_TRUE(StartsWith(c.ReadReply(), "220"));
    ASSERT_TRUE(StartsWith(c.Command("HELO x.test"), "250"));
    ASSERT_TRUE(StartsWith(c.Command("MAIL FROM:<>"), "250"));  // the null sender is fine
    EXPECT_TRUE(StartsWith(c.Command("RCPT TO:<gina@grey.test>"), "450")) << attempt;
  }
}

TEST_F(SmtpWorld, EveryReplyWaitsForTheLatency) {
  SmtpClient c;
  auto start = Clock::now();
  ASSERT_TRUE(c.Connect(ExchangerOf("slow.test"), world_->smtp_port()));
  ASSERT_TRUE(StartsWith(c.ReadReply(), "220"));
  auto greeted = Clock::now();
  ASSERT_TRUE(StartsWith(c.Command("HELO client.test"), "250"));
  auto answered = Clock::now();
  // 200 ms each; the upper bounds are only there to catch a lost timer.
  EXPECT_GE(greeted - start, std::chrono::milliseconds(199));
  EXPECT_GE(answered - greeted, std::chrono::milliseconds(199));
  EXPECT_LT(answered - start, std::chrono::seconds(5));
  // Two commands in one segment: the exchanger pipelines, so each reply
  // comes the latency after its command arrived, in order.
  ASSERT_TRUE(c.Send("NOOP\r\nRSET"));
  auto sent = Clock::now();
  EXPECT_EQ(c.ReadReply(), "250 2.0.0 Ok");
  EXPECT_EQ(c.ReadReply(), "250 2.0.0 Ok");
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(199));
}

// An exchanger without PIPELINING says so in its EHLO reply and takes
// commands that came together one after the other: each reply waits for
// the one before it.
TEST(SmtpWorldPipelining, OffPerDomainInTheWorldFile) {
  WorldSpec spec;
  std::string error;
  ASSERT_TRUE(ParseWorldJson(R"({"domains": [
      {"name": "lockstep.test", "mailboxes": ["a"], "latency_ms": 150, "pipelining": false},
      {"name": "piped.test", "mailboxes": ["a"]}]})",
                             &spec, &error))
      << error;
  EXPECT_FALSE(spec.domains[0].pipelining);
  EXPECT_TRUE(spec.domains[1].pipelining);
  MailWorld world;
  ASSERT_TRUE(world.Start(spec, {}, &error)) << error;
  for (const Exchanger& e : world.world()->exchangers()) {
    SmtpClient c;
    ASSERT_TRUE(c.Connect(FormatIpv4(e.address), world.smtp_port()));
    ASSERT_TRUE(StartsWith(c.ReadReply(), "220"));
    const std::string ehlo = c.Command("EHLO client.test");
    EXPECT_EQ(ehlo.find("PIPELINING") != std::string::npos, e.pipelining) << ehlo;
    if (e.pipelining) continue;
    ASSERT_TRUE(c.Send("NOOP\r\nRSET"));
    auto sent = Clock::now();
    EXPECT_EQ(c.ReadReply(), "250 2.0.0 Ok");
    EXPECT_EQ(c.ReadReply(), "250 2.0.0 Ok");
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(299));
  }
  // Domains that share an exchanger must agree.
  MxSpec shared;
  shared.host = world.world()->FindDomain("lockstep.test")->mx.at(0).host;
  spec.domains[0].mx = {shared};
  spec.domains[1].mx = {shared};
  spec.domains[1].latency_ms = 150;
  EXPECT_EQ(World::Build(spec, &error), nullptr);
  EXPECT_NE(error.find("behave differently"), std::string::npos) << error;
}

TEST_F(SmtpWorld, ProtocolErrorsAndExtendedHello) {
  SmtpClient c;
  ASSERT_TRUE(c.Connect(ExchangerOf("alpha.test"), world_->smtp_port()));
  ASSERT_TRUE(StartsWith(c.ReadReply(), "220"));
  EXPECT_TRUE(StartsWith(c.Command("MAIL FROM:<a@b.test>"), "503"));  // before HELO
  EXPECT_TRUE(StartsWith(c.Command("HELO"), "501"));
  std::string ehlo = c.Command("EHLO client.test");
  EXPECT_TRUE(StartsWith(ehlo, "250-")) << ehlo;
  EXPECT_NE(ehlo.find("\n250 8BITMIME"), std::string::npos) << ehlo;
  EXPECT_TRUE(StartsWith(c.Command("RCPT TO:<alice@alpha.test>"), "503"));  // before MAIL
  EXPECT_TRUE(StartsWith(c.Command("MAIL FROM:a@b.test"), "250"));    // no brackets: taken as is
  EXPECT_TRUE(StartsWith(c.Command("MAIL FROM:<a@b.test>"), "503"));  // nested
  EXPECT_TRUE(StartsWith(c.Command("RCPT TO:<alice@>"), "501"));
  EXPECT_TRUE(StartsWith(c.Command("RCPT TO:"), "501"));
  EXPECT_EQ(c.Command("RCPT TO: <alice@alpha.test>"), "250 2.1.5 Ok");  // a divider blank
  EXPECT_TRUE(StartsWith(c.Command("DATA"), "554"));                    // never any mail
  EXPECT_TRUE(StartsWith(c.Command("STARTTLS"), "502"));
  EXPECT_TRUE(StartsWith(c.Command(""), "500"));
  EXPECT_TRUE(StartsWith(c.Command(std::string(20000, 'x')), "500"));  // no line end in sight
  EXPECT_EQ(c.ReadReply(1000), "");
  EXPECT_TRUE(c.closed());
}

}  // namespace
}  // namespace mailsim
