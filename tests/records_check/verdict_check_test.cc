// Verdicts of whole checks against the simulated mail world: the reason of
// each result, the deciding reply and exchanger, the catch-all probe (asked
// once, cached, logged, only when turned on), and the RFC 5321 address check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orblib/email.h"
#include "orblib/extensions.h"
#include "sim/world/mail_world.h"
#include "tests/engine/check_fixture.h"
#include "verdict/catch_all_cache.h"

namespace check_test {
namespace {

using testing::Contains;
using testing::HasSubstr;

// One simulated mail world is started for the whole suite; each fixture test runs real checks
// against it, then reads the verdict, the log lines and the world's own count of RCPT commands.
// The count runs on from test to test, so a test takes it before its checks and compares the
// difference. Before each of these tests the catch-all cache is emptied and the probe turned on,
// so the order of tests does not matter. The address test at the end needs no world: it constructs
// records and looks at what the parse alone decided.
mailsim::DomainSpec Domain(const char* name, mailsim::Behaviour b, std::vector<std::string> boxes = {}) {
  mailsim::DomainSpec d;
  d.name = name;
  d.behaviour = b;
  d.mailboxes = std::move(boxes);
  return d;
}

class VerdictCheckTest : public CheckTest {
 protected:
  static void SetUpTestSuite() {
    mailsim::WorldSpec spec;
    spec.domains.push_back(Domain("good.test", mailsim::Behaviour::kMailboxes, {"alice", "bob"}));
    spec.domains.push_back(Domain("all.test", mailsim::Behaviour::kCatchAll));
    mailsim::DomainSpec full = Domain("full.test", mailsim::Behaviour::kFullMailbox, {"fred"});
    spec.domains.push_back(full);
    // Thirty exchangers: the MX answer does not fit a datagram.
    mailsim::DomainSpec big = Domain("big.test", mailsim::Behaviour::kMailboxes, {"bo"});
    for (int i = 0; i < 30; ++i) {
      mailsim::MxSpec mx;
      mx.preference = static_cast<uint16_t>(10 + i);
      mx.host = "127.0.1." + std::to_string(10 + i);
      mx.listen = i == 0;
      big.mx.push_back(mx);
    }
    spec.domains.push_back(big);
    mailsim::DomainSpec none = Domain("nomail.test", mailsim::Behaviour::kEmpty);
    // The domain exists but declares that it takes no mail, which must be told apart from a name
    // that DNS does not know: the reason is null_mx here and no_domain there.
    none.null_mx = true;
    spec.domains.push_back(none);
    world_ = new mailsim::MailWorld();
    std::string error;
    ASSERT_TRUE(world_->Start(spec, mailsim::ServerOptions(), &error)) << error;
  }
  static void TearDownTestSuite() {
    world_->Stop();
    delete world_;
  }
  void SetUp() override {
    CheckTest::SetUp();
    SetText(settings.PrimaryDNS, world_->dns_endpoint());
    SetDefaultSmtpPort(world_->smtp_port());
    // An answer left by an earlier test would save the probe, and the RCPT counts expected below,
    // 2 for a first check and 4 for a group of three, would come out one too low.
    verdict::CatchAllCache::Global().Flush();
    SetVerdictFeatures(ORB_CATCH_ALL_PROBE);
  }
  void TearDown() override {
    // The switches and the default port are set by free functions, not on an object of this test,
    // so they would otherwise still hold for tests that do not use this fixture.
    SetVerdictFeatures(0);
    SetDefaultSmtpPort(25);
    CheckTest::TearDown();
  }

  // Checks `address` alone and waits for its result.
  std::unique_ptr<CM_email> Check(const char* address) {
    auto record = std::make_unique<CM_email>(address, 0, -1);
    record->CheckEmail();
    // A timeout is reported with the address but does not end the test: the record is returned as
    // it stands, and the expectations of the caller then run on it.
    EXPECT_TRUE(WaitUntil([&] { return record->IsCheckComplete(0) != 0; })) << address;
    return record;
  }
  static OrbVerdict VerdictOf(const CM_email& record) {
    OrbVerdict v;
    // GetEmailVerdict answers 1 only for a record that has a verdict. A record still waiting to be
    // checked gives 0, so a test of that case calls the function directly.
    EXPECT_EQ(GetEmailVerdict(&record, &v), 1);
    return v;
  }
  uint64_t Rcpts() const { return world_->counters().command(mailsim::Verb::kRcpt); }

  static mailsim::MailWorld* world_;
};
mailsim::MailWorld* VerdictCheckTest::world_ = nullptr;

TEST_F(VerdictCheckTest, ACatchAllDomainIsProbedOnceAndKnownAfterwards) {
  uint64_t before = Rcpts();
  auto first = Check("anyone@all.test");
  EXPECT_EQ(first->result.load(), Exist);  // classic hosts see what they saw
  OrbVerdict v = VerdictOf(*first);
  EXPECT_STREQ(GetVerdictReasonName(v.reason), "catch_all");
  EXPECT_EQ(v.catch_all, 1);
  EXPECT_EQ(v.reply_code, 250);
  EXPECT_STREQ(v.enhanced_code, "2.1.5");
  EXPECT_STRNE(v.exchanger, "");
  EXPECT_EQ(Rcpts() - before, 2u);  // the address and the probe
  std::vector<std::string> log = LogLines(first->log.load());
  EXPECT_THAT(log, Contains(Message(563)));
  EXPECT_THAT(log, Contains(Message(564)));
  // The probe asks for a mailbox name of 28 characters, zz and then 26 small letters or digits.
  // MatchesRegex has to match the complete log line, so text before or after the command would
  // fail it.
  EXPECT_THAT(log, Contains(testing::MatchesRegex("RCPT TO:<zz[a-z0-9]{26}@all.test>")));

  // The next check of the domain asks nothing more.
  auto second = Check("someone.else@all.test");
  EXPECT_STREQ(GetVerdictReasonName(VerdictOf(*second).reason), "catch_all");
  // Two commands came from the first check, the third is the new address itself. A second probe
  // would make it four.
  EXPECT_EQ(Rcpts() - before, 3u);
  EXPECT_THAT(LogLines(second->log.load()), Contains(Message(566)));
}

TEST_F(VerdictCheckTest, AGroupOfACatchAllDomainIsProbedOnceInItsSession) {
  uint64_t before = Rcpts();
  CM_email master("a@all.test", 0, -1), b("b@all.test", 0, -1), c("c@all.test", 0, -1);
  CM_email* members[] = {&b, &c};
  // The master is not in the array: two members join it, so three addresses are checked by this
  // one call.
  ASSERT_EQ(master.CheckBulkEmail(2, members), 2);
  ASSERT_TRUE(WaitUntil([&] { return master.IsCheckComplete(0) && b.IsCheckComplete(0) && c.IsCheckComplete(0); }));
  for (CM_email* r : {&master, &b, &c}) {
    EXPECT_EQ(r->result.load(), Exist);
    OrbVerdict v = VerdictOf(*r);
    EXPECT_STREQ(GetVerdictReasonName(v.reason), "catch_all") << r->email;
    EXPECT_EQ(v.catch_all, 1);
  }
  // Three addresses and one probe. If each record probed for itself, the count would be six.
  EXPECT_EQ(Rcpts() - before, 4u);
}

TEST_F(VerdictCheckTest, ARealDomainRefusesTheProbe) {
  auto alice = Check("alice@good.test");
  EXPECT_EQ(alice->result.load(), Exist);
  OrbVerdict v = VerdictOf(*alice);
  EXPECT_STREQ(GetVerdictReasonName(v.reason), "mailbox_exists");
  // The server took alice but refused the made-up name, so the acceptance says something about her
  // mailbox and the reason can be mailbox_exists.
  EXPECT_EQ(v.catch_all, 0);
  EXPECT_THAT(LogLines(alice->log.load()), Contains(Message(565)));

  auto carol = Check("carol@good.test");
  EXPECT_EQ(carol->result.load(), NotExistSmtp);
  v = VerdictOf(*carol);
  EXPECT_STREQ(GetVerdictReasonName(v.reason), "mailbox_missing");
  EXPECT_EQ(v.reply_code, 550);
  EXPECT_STREQ(v.enhanced_code, "5.1.1");
}

TEST_F(VerdictCheckTest, WithoutTheProbeNothingMoreIsAsked) {
  SetVerdictFeatures(0);
  uint64_t before = Rcpts();
  auto r = Check("anyone@all.test");
  EXPECT_EQ(r->result.load(), Exist);
  OrbVerdict v = VerdictOf(*r);
  // Without a probe an accepted address looks like any real mailbox, so the same domain that gave
  // catch_all above gives mailbox_exists here.
  EXPECT_STREQ(GetVerdictReasonName(v.reason), "mailbox_exists");
  EXPECT_EQ(v.catch_all, 0);
  EXPECT_EQ(Rcpts() - before, 1u);
}

TEST_F(VerdictCheckTest, DnsAndSyntaxResultsCarryTheirReasons) {
  auto gone = Check("x@nowhere.test");
  EXPECT_EQ(gone->result.load(), NotExistDns);
  EXPECT_STREQ(GetVerdictReasonName(VerdictOf(*gone).reason), "no_domain");

  auto nomail = Check("x@nomail.test");
  EXPECT_EQ(nomail->result.load(), NotExistDns);
  EXPECT_STREQ(GetVerdictReasonName(VerdictOf(*nomail).reason), "null_mx");
  EXPECT_THAT(nomail->comment.load(), HasSubstr(Message(568)));

  auto full = Check("fred@full.test");
  EXPECT_EQ(full->result.load(), Unknown);
  OrbVerdict v = VerdictOf(*full);
  EXPECT_STREQ(GetVerdictReasonName(v.reason), "mailbox_full");
  EXPECT_EQ(v.reply_code, 552);

  // Bad syntax is settled in the constructor, so this record has a verdict without CheckEmail. The
  // well-formed one below has none until it is checked.
  CM_email bad("not an address", 0, -1);
  EXPECT_STREQ(GetVerdictReasonName(VerdictOf(bad).reason), "syntax");
  CM_email ready("alice@good.test", 0, -1);
  OrbVerdict none;
  EXPECT_EQ(GetEmailVerdict(&ready, &none), 0);
  EXPECT_EQ(none.reason, 0);
  EXPECT_EQ(GetEmailVerdict(nullptr, &none), 0);
}

TEST_F(VerdictCheckTest, AnAnswerTooLargeForADatagramComesOverTcp) {
  DNSClient client;
  std::vector<std::string> lines;
  client.Init(world_->dns_endpoint().c_str(), "",
              [](void* ctx, int32_t, const char* text) { static_cast<std::vector<std::string>*>(ctx)->push_back(text); },
              &lines, 1);
  const uint64_t queries = world_->counters().dns_queries;
  char text[DNSClient::kResultTextSize] = "";
  const int n = client.Resolve("bo@big.test", text);
  // Over TCP the whole answer came; the reader takes the records that begin
  // in its first 500 bytes, best preference first.
  EXPECT_GE(n, 10);
  ASSERT_GT(client.relay_count, 0);
  // The relays come sorted, so the host with preference 10 is first.
  EXPECT_STREQ(client.relays[0], "127.0.1.10");
  EXPECT_THAT(lines, Contains(Message(569)));
  EXPECT_EQ(world_->counters().dns_queries - queries, 2u);  // the datagram, then TCP
}

struct StrictCase {
  const char* line;
  int32_t result;
  const char* email;  // the parsed address, or the line after bad syntax
  uint32_t message;   // 0: none expected
};

TEST(StrictAddressTest, RefusesWhatIsNotAnSmtpAddressAndKeepsQuotedLocalParts) {
  // Both strings are one character over a limit: 64 for a local part, 63 for a domain label. They
  // are named variables because the cases keep only pointers into them.
  const std::string long_local = std::string(65, 'a') + "@x.test";
  const std::string long_label = "anna@" + std::string(64, 'b') + ".test";
  const std::vector<StrictCase> cases = {
      {".anna@x.test", BadSyntax, ".anna@x.test", 560},
      {"anna..berg@x.test", BadSyntax, "anna..berg@x.test", 560},
      {"anna.@x.test", BadSyntax, "anna.@x.test", 560},
      {"anna:berg@x.test", BadSyntax, "anna:berg@x.test", 560},
      {long_local.c_str(), BadSyntax, long_local.c_str(), 561},
      {long_label.c_str(), BadSyntax, long_label.c_str(), 562},
      {"\"accounts\"@echo.test", Unknown, "\"accounts\"@echo.test", 0},
      {"John <\"john smith\"@example.org>", Unknown, "\"john smith\"@example.org", 0},
      {"Anna Berg \"john smith\"@example.org", Unknown, "\"john smith\"@example.org", 0},
      {"anna.berg@x.test", Unknown, "anna.berg@x.test", 0},
      // Internationalised domains in their ASCII form.
      {"jan@xn--mller-kva.de", Unknown, "jan@xn--mller-kva.de", 0},
      {"ivan@xn--d1acufc.xn--p1ai", Unknown, "ivan@xn--d1acufc.xn--p1ai", 0},
  };
  SetVerdictFeatures(ORB_STRICT_LOCAL_PARTS);
  for (const StrictCase& c : cases) {
    // The parse happens in the constructor, so what counts is how the switch stands when the
    // record is made, not when it is read.
    CM_email r(c.line, 0, -1);
    EXPECT_EQ(r.result.load(), c.result) << c.line;
    EXPECT_STREQ(r.email, c.email) << c.line;
    if (c.message != 0) {
      // A refused line is finished at once and carries the message as its comment; an accepted one
      // stays Ready for a check.
      EXPECT_EQ(r.state.load(), Complete) << c.line;
      EXPECT_STREQ(r.comment.load(), Message(c.message).c_str()) << c.line;
    } else {
      EXPECT_EQ(r.state.load(), Ready) << c.line;
    }
  }
  // Hyphens still never begin or end a label.
  for (const char* line : {"jan@mx--.de", "jan@--x.de", "jan@x.-de"}) {
    CM_email r(line, 0, -1);
    EXPECT_EQ(r.result.load(), BadSyntax) << line;
  }
  // Without the switch the parse is the classic one.
  SetVerdictFeatures(0);
  CM_email classic(".anna@x.test", 0, -1);
  EXPECT_EQ(classic.state.load(), Ready);
  CM_email quoted("\"accounts\"@echo.test", 0, -1);
  // The classic parse loses the opening quote and keeps the closing one.
  EXPECT_STREQ(quoted.email, "accounts\"@echo.test");
  CM_email punycode("jan@xn--mller-kva.de", 0, -1);
  EXPECT_EQ(punycode.result.load(), BadSyntax);
}

}  // namespace
}  // namespace check_test
