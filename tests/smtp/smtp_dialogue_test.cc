// The verification dialogue against scripted servers: the session, the
// classification of every kind of reply, the refusals, and broken servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/format.h"
#include "tests/smtp/smtp_fixture.h"
#include "verdict/features.h"
#include "verdict/reason.h"

namespace {

using sim::Script;
using sim::smtp::ExpectCommand;
using sim::smtp::Filler;
using sim::smtp::Line;
using sim::smtp::MailServer;
using sim::smtp::MailServerOptions;
using sim::smtp::WaitClientClose;
using smtp_test::Message;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

// Runs the verification dialogue from greeting to QUIT against scripted servers. StartSession
// covers the greeting, HELO and MAIL FROM and gives 0 for an open session, 2 for a refusal and -1
// for a failure; CheckMailbox then asks RCPT TO and gives 1 for an existing mailbox, 0 for a
// missing one, 2 when the reply settles nothing and -1 when the session is broken. Tests hold
// three records against each other: the text handed back in the comment buffer, the client's log,
// and the commands the server received. Settings and the server's script must be complete before
// the session starts.
struct RcptCase {
  std::string reply;
  int result;
  const char* reason;       // the reason word the reply gives
  const char* enhanced;     // its enhanced status code
};

class SmtpDialogueTest : public smtp_test::SmtpTest {
 protected:
  // Asks every case's reply in one session and checks result, comment,
  // reason, reply code and enhanced code.
  void ExpectRcptCases(const std::vector<RcptCase>& cases);
};

TEST_F(SmtpDialogueTest, SessionLogsEveryStepInOrder) {
  Serve(MailServer({.mailboxes = {{"bob@x.test", "250 2.1.5 Ok"}}}));
  ASSERT_EQ(Start(), 0);
  // StartSession leaves the last reply it read in the comment, also on success.
  EXPECT_STREQ(comment, "250 2.1.0 Ok");  // the MAIL FROM reply
  char reply[620];
  // The 9 is passed through to the log callback, so a caller can tell which question a line
  // belongs to.
  EXPECT_EQ(client.CheckMailbox("bob@x.test", reply, sizeof reply, 9), 1);
  EXPECT_STREQ(reply, "250 2.1.5 Ok");
  client.EndSession();
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);

  // RSET is followed by its reply, but QUIT is the last line: the client does not log an answer to
  // it.
  EXPECT_THAT(log.lines(),
              ElementsAre("Connecting to SMTP server...", "Connected with SMTP-server",
                          "220 mx.sim.test ESMTP ready", "HELO client.test", "250 mx.sim.test",
                          "MAIL FROM:<verifier@client.test>", "250 2.1.0 Ok", "RCPT TO:<bob@x.test>",
                          "250 2.1.5 Ok", "RSET", "250 2.0.0 Ok", "QUIT"));
  // CheckMailbox's lines carry the caller's code, the session's carry 0.
  EXPECT_THAT(log.codes(), ElementsAre(0, 0, 0, 0, 0, 0, 0, 9, 9, 0, 0, 0));
  // The server's own record, one command to a line, confirms that what was logged is what was
  // sent.
  EXPECT_EQ(Commands(),
            "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<bob@x.test>\nRSET\nQUIT\n");
}

TEST_F(SmtpDialogueTest, GroupSharesOneSessionWithoutResetBetweenQuestions) {
  Serve(MailServer({.mailboxes = {{"a@x.test", "250 ok"}, {"c@x.test", "250 ok"}}}));
  ASSERT_EQ(Start(), 0);
  std::vector<int> results;
  for (const char* address : {"a@x.test", "b@x.test", "c@x.test"}) {
    results.push_back(client.CheckMailbox(address, comment, sizeof comment, 0));
  }
  client.EndSession();
  EXPECT_THAT(results, ElementsAre(1, 0, 1));
  EXPECT_EQ(Commands(),
            "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n"
            "RCPT TO:<b@x.test>\nRCPT TO:<c@x.test>\nRSET\nQUIT\n");
}

TEST_F(SmtpDialogueTest, WithoutDoRsetOnlyQuitEndsTheSession) {
  // Turns off the RSET before QUIT; the server then sees three commands in all.
  settings.DoRset = 0;
  Serve(MailServer({}));
  ASSERT_EQ(Start(), 0);
  client.EndSession();
  EXPECT_EQ(Commands(), "HELO client.test\nMAIL FROM:<verifier@client.test>\nQUIT\n");
  // Without RSET there is no reply after MAIL FROM's to read, so the log ends with QUIT as well.
  EXPECT_EQ(log.lines().back(), "QUIT");
}

TEST_F(SmtpDialogueTest, RepliesSentByteByByteReadTheSame) {
  MailServerOptions options;
  options.bytewise = true;
  // No line end after the last line: the server script adds it. The greeting and one RCPT reply
  // have several lines, so that line breaks too arrive one byte at a time.
  options.greeting = "220-mx.sim.test\r\n220-second line\r\n220 third";
  options.mailboxes = {{"bob@x.test", "250-2.1.5 Ok\r\n250 really"}};
  Serve(MailServer(options));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(client.CheckMailbox("bob@x.test", comment, sizeof comment, 0), 1);
  EXPECT_STREQ(comment, "250-2.1.5 Ok\r\n250 really");
  // Index 2 is the greeting, after the two connection notices. A reply of several lines is one log
  // entry, not three.
  EXPECT_EQ(log.lines()[2], "220-mx.sim.test\r\n220-second line\r\n220 third");
}

TEST_F(SmtpDialogueTest, EmptySenderAsksAsPostmasterOfTheGreetingDomain) {
  Serve(MailServer({}));
  ASSERT_EQ(Start(""), 0);
  client.EndSession();
  // The leading line break pins the match to the start of a command. The domain is the one given
  // for HELO, so greeting and sender agree.
  EXPECT_THAT(Commands(), HasSubstr("\nMAIL FROM:<postmaster@client.test>\n"));
}

TEST_F(SmtpDialogueTest, CmdDividerStandsBetweenCommandAndAddress) {
  // The divider goes after the colon and before the angle bracket, in MAIL FROM and RCPT TO alike.
  // Here it is a single space.
  settings.CmdDivider[0] = ' ';
  settings.CmdDivider[1] = '\0';
  Serve(MailServer({}));
  ASSERT_EQ(Start(), 0);
  client.CheckMailbox("bob@x.test", comment, sizeof comment, 0);
  client.EndSession();
  EXPECT_THAT(Commands(), HasSubstr("MAIL FROM: <verifier@client.test>\nRCPT TO: <bob@x.test>\n"));
}

TEST_F(SmtpDialogueTest, DetectedGreetingDomainOfLoopbackIsLocalhost) {
  // With 0 the client works out its greeting name from the connection, and the domain passed to
  // StartSession is not used. On loopback that name is localhost, and it also goes into the sender
  // made for an empty address.
  settings.DetectDomain = 0;
  Serve(MailServer({}));
  ASSERT_EQ(client.StartSession("", "ignored.test", comment, sizeof comment), 0);
  client.EndSession();
  EXPECT_THAT(Commands(), HasSubstr("HELO localhost\nMAIL FROM:<postmaster@localhost>\n"));
}

TEST_F(SmtpDialogueTest, EmptyOwnDomainIsAnnouncedAsLocalhost) {
  Serve(MailServer({}));
  // An empty domain would leave HELO without its argument, so localhost takes its place. The
  // sender is given and stays unchanged.
  ASSERT_EQ(client.StartSession("a@b.test", "", comment, sizeof comment), 0);
  client.EndSession();
  EXPECT_THAT(Commands(), HasSubstr("HELO localhost\n"));
}

struct GreetingCase {
  const char* name;
  std::string greeting;
  // 0 when the session opens, 2 when the server turns this host away, -1 when the greeting is no
  // usable answer.
  int result;
  bool comment_is_greeting;  // else message 73
};

// What a failure shows of the case.
void PrintTo(const GreetingCase& c, std::ostream* os) { *os << c.name; }

// Does not derive from SmtpDialogueTest, as it needs nothing beyond the common fixture and the
// case.
class SmtpGreetingTest : public smtp_test::SmtpTest,
                         public testing::WithParamInterface<GreetingCase> {};

TEST_P(SmtpGreetingTest, IsJudgedBeforeHelo) {
  const GreetingCase& c = GetParam();
  Serve(MailServer({.greeting = c.greeting}));
  EXPECT_EQ(Start(), c.result);
  // An accepted greeting lets the session go on to MAIL FROM, whose reply then fills the comment.
  // The checks below are for greetings that ended the session.
  if (c.result == 0) {
    client.EndSession();
    return;
  }
  // A refusal of this host hands on the server's own words, so the user can read the reason. Other
  // bad greetings give the general text.
  EXPECT_STREQ(comment, c.comment_is_greeting ? c.greeting.c_str() : "Protocol error (SMTP)");
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
  EXPECT_EQ(Commands(), "");  // no HELO was sent
}

// The wording about dynamic addresses and the block list name are found whatever their case, but
// not in a greeting with code 220: there the same name changes nothing. sorbs.net is not looked
// for at this stage, although the replies to RCPT TO are searched for it. In TooShort the NULs
// fill the read buffer, so the read ends by size with a text of two characters.
INSTANTIATE_TEST_SUITE_P(
    Replies, SmtpGreetingTest,
    testing::Values(
        GreetingCase{"Dynamic",
                     "554 mx.test No Longer Accepts Connections From Dynamically Assigned IPs", 2,
                     true},
        GreetingCase{"BlockList", "554 5.7.1 Service unavailable; see www.SpamHaus.org", 2, true},
        GreetingCase{"BlockListIn220IsAccepted", "220 mx.test ready (spamhaus.org member)", 0,
                     false},
        GreetingCase{"OtherBlockListsNotLookedFor", "554 listed at sorbs.net", -1, false},
        GreetingCase{"Busy", "421 4.3.2 Service not available", -1, false},
        // Two characters and NULs up to a full buffer: shorter than 3.
        GreetingCase{"TooShort", std::string("22") + std::string(3000, '\0'), -1, false},
        GreetingCase{"MultiLine220", "220-mx.test\r\n220 ready", 0, false}),
    [](const testing::TestParamInfo<GreetingCase>& param) { return std::string(param.param.name); });

TEST_F(SmtpDialogueTest, HeloRefusedGivesTwoWithProtocolError) {
  Serve(MailServer({.helo_reply = "501 5.5.2 Syntax: HELO hostname"}));
  // A refused HELO is a refusal by a working server, hence 2 and not -1. The comment still holds
  // the general text, not the 501 line.
  EXPECT_EQ(Start(), 2);
  EXPECT_STREQ(comment, "Protocol error (SMTP)");
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
  EXPECT_EQ(Commands(), "HELO client.test\n");
}

TEST_F(SmtpDialogueTest, MailFromReplyNamingTheFirstBlockListRefusesWhateverItsCode) {
  Serve(MailServer({.mail_reply = "250 ok, but you are listed at SPAMHAUS.ORG"}));
  // The block list name is looked for before the code, so even a 250 ends the session. RCPT TO
  // works the other way round: there a 251 naming the same list counts as an existing mailbox.
  EXPECT_EQ(Start(), 2);
  EXPECT_STREQ(comment, "250 ok, but you are listed at SPAMHAUS.ORG");
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
}

TEST_F(SmtpDialogueTest, MailFromRefusedGivesTwoWithProtocolError) {
  Serve(MailServer({.mail_reply = "553 5.7.1 Sender address rejected"}));
  EXPECT_EQ(Start(), 2);
  // Unlike the block list case above, the server's sentence is not handed on here.
  EXPECT_STREQ(comment, "Protocol error (SMTP)");
}

TEST_F(SmtpDialogueTest, RcptRepliesAreClassifiedFirstMatchWins) {
  // The order of the tests inside the classifier is what these rows pin down. A 250 or 251 wins
  // over any words after it, so "over quota" there is still an existing mailbox. Among the
  // refusals the wording comes before the plain code: 550 alone means missing, but 550 with "Helo
  // command rejected" or a block list name is about the sender. In the last row a 550 reply
  // carries 4.1.1; class 4 does not fit a 5xx reply, so the enhanced code is left empty and the
  // 550 alone decides.
  const std::vector<RcptCase> cases = {
      {"250 2.1.5 Ok", 1, "mailbox_exists", "2.1.5"},
      {"251 User not local; will forward", 1, "mailbox_exists", ""},
      {"250 ok even though over quota", 1, "mailbox_exists", ""},
      {"251 ok, you are on spamhaus.org", 1, "mailbox_exists", ""},
      {"550 5.1.1 No such user", 0, "mailbox_missing", "5.1.1"},
      {"551 User not local", 0, "mailbox_missing", ""},
      {"553 5.1.3 Bad address syntax", 0, "mailbox_missing", "5.1.3"},
      {"550-5.1.1 The account does not exist\r\n550 5.1.1 Please check", 0, "mailbox_missing", "5.1.1"},
      {"550 5.2.1 Mailbox disabled, not accepting messages", 0, "mailbox_disabled", "5.2.1"},
      {"552 5.2.2 Over Quota", 2, "mailbox_full", "5.2.2"},
      {"450 4.7.1 Greylisted, try again", 2, "greylisted", "4.7.1"},
      {"451 4.3.0 Temporary failure", 2, "temporary_failure", "4.3.0"},
      {"554 5.7.1 Relay access denied", 2, "relay_refused", "5.7.1"},
      {"252 2.1.5 Cannot VRFY user", 2, "undetermined", "2.1.5"},
      {"550 5.7.1 SPAM Received From Your IP", 2, "sender_blocked", "5.7.1"},
      {"550 5.7.1 Host Is Blacklisted", 2, "sender_blocked", "5.7.1"},
      {"550 5.7.1 Blocked, see spamcop.net", 2, "sender_blocked", "5.7.1"},
      {"553 5.7.1 Listed in Sorbs.Net", 2, "sender_blocked", "5.7.1"},
      {"550 5.7.1 See spamhaus.org", 2, "sender_blocked", "5.7.1"},
      // Mended: a full mailbox exists, and a refusal of the checking host
      // says nothing about the mailbox (both were "does not exist").
      {"552 5.2.2 Mailbox full", 2, "mailbox_full", "5.2.2"},
      {"552 Requested mail action aborted: exceeded storage allocation", 2, "mailbox_full", ""},
      {"550 5.7.1 <a@x.test>: Helo command rejected: Host not found", 2, "sender_blocked", "5.7.1"},
      {"550 5.7.25 Client host has no PTR record", 2, "sender_blocked", "5.7.25"},
      {"550 5.7.606 Access denied, banned sending IP [127.0.0.1]", 2, "sender_blocked", "5.7.606"},
      {"550 5.7.1 Mail from dynamically assigned IP addresses refused", 2, "dynamic_ip", "5.7.1"},
      {"550 Relaying denied", 2, "relay_refused", ""},
      {"550 Rejected: your IP is on our blocklist", 2, "sender_blocked", ""},
      // Without the enhanced-code feature, 554 with X.1.1 stays undetermined.
      {"554 5.1.1 Unknown recipient", 2, "undetermined", "5.1.1"},
      {"452 4.2.2 Mailbox over its size limit", 2, "mailbox_full", "4.2.2"},
      {"421 4.7.0 Try again later, closing connection", 2, "greylisted", "4.7.0"},
      // An enhanced code whose class differs from the reply's is no code.
      {"550 4.1.1 Odd server", 0, "mailbox_missing", ""},
  };
  ExpectRcptCases(cases);
}

TEST_F(SmtpDialogueTest, EnhancedCodesMakeOtherPermanentRepliesDefiniteWhenTurnedOn) {
  // The features are a process-wide setting, so it must be turned on before the replies are read
  // and off again at the end.
  verdict::SetFeatures(verdict::kReadEnhancedCodes);
  // With the feature on, 554 5.1.1 moves from undetermined to missing. Three kinds of reply must
  // not become definite: 5.1.8 concerns the sender's address, 450 4.1.1 is a temporary refusal,
  // and 554 without an enhanced code gives nothing to read.
  const std::vector<RcptCase> cases = {
      {"554 5.1.1 Unknown recipient", 0, "mailbox_missing", "5.1.1"},
      {"554 5.2.1 Account disabled", 0, "mailbox_disabled", "5.2.1"},
      {"554 5.1.8 Bad sender address domain", 2, "sender_blocked", "5.1.8"},
      {"554 5.7.1 Relay access denied", 2, "relay_refused", "5.7.1"},
      {"450 4.1.1 Recipient address rejected: try later", 2, "greylisted", "4.1.1"},
      {"554 Transaction failed", 2, "undetermined", ""},
  };
  ExpectRcptCases(cases);
  // Reached even if an assertion inside ExpectRcptCases fails, since that leaves just the helper.
  // Later tests therefore start without the feature.
  verdict::SetFeatures(0);
}

void SmtpDialogueTest::ExpectRcptCases(const std::vector<RcptCase>& cases) {
  MailServerOptions options;
  for (size_t i = 0; i < cases.size(); ++i) {
    // The replies must be in the options before Serve, which hands them to the server script.
    options.mailboxes["user" + std::to_string(i) + "@x.test"] = cases[i].reply;
  }
  Serve(MailServer(options));
  ASSERT_EQ(Start(), 0);
  for (size_t i = 0; i < cases.size(); ++i) {
    std::string address = "user" + std::to_string(i) + "@x.test";
    char reply[620] = "";
    EXPECT_EQ(client.CheckMailbox(address.c_str(), reply, sizeof reply, 0), cases[i].result)
        << cases[i].reply;
    EXPECT_EQ(std::string(reply), cases[i].reply);  // in its received case
    EXPECT_STREQ(verdict::ReasonName(client.last_verdict.reason), cases[i].reason) << cases[i].reply;
    EXPECT_STREQ(client.last_verdict.enhanced_code, cases[i].enhanced) << cases[i].reply;
    // The expected code is taken from the first three characters, so each reply in a list has to
    // begin with its code.
    EXPECT_EQ(client.last_verdict.reply_code, std::stoi(cases[i].reply.substr(0, 3))) << cases[i].reply;
  }
  client.EndSession();
}

TEST_F(SmtpDialogueTest, LongRepliesAreShortenedInTheComment) {
  // The limit is 298 characters. This reply has 4 + 294 = 298 and is kept whole; the next has 299
  // and is cut to 295 plus three dots, which makes 298 again.
  const std::string r298 = "550 " + Filler(294, 'a');
  const std::string r299 = "550 " + Filler(295, 'b');
  Serve(MailServer({.mailboxes = {{"a@x.test", r298}, {"b@x.test", r299}}}));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(client.CheckMailbox("a@x.test", comment, sizeof comment, 0), 0);
  EXPECT_EQ(std::string(comment), r298);
  EXPECT_EQ(client.CheckMailbox("b@x.test", comment, sizeof comment, 0), 0);
  // The cut is marked, so that a shortened reply cannot be mistaken for a complete one.
  EXPECT_EQ(std::string(comment), r299.substr(0, 295) + "...");
  // The log keeps the whole reply.
  EXPECT_EQ(log.lines().back(), r299);
}

// A multi-line answer longer than the reply buffer is read to its end, so
// that its last line is not taken for the answer to the next address.
TEST_F(SmtpDialogueTest, OverlongMultiLineReplyIsReadToItsEnd) {
  std::string long_reply;
  // Each line has 4 + 100 + 2 = 106 bytes, so the forty of them make 4240 bytes before the final
  // line arrives.
  for (int i = 0; i < 40; ++i) long_reply += "250-" + Filler(100, 'x') + "\r\n";
  long_reply += "250 2.1.5 Ok";
  Serve(MailServer({.mailboxes = {{"a@x.test", long_reply}}}));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(client.CheckMailbox("a@x.test", comment, sizeof comment, 0), 1);
  EXPECT_EQ(client.CheckMailbox("b@x.test", comment, sizeof comment, 0), 0) << comment;
  EXPECT_THAT(std::string(comment), HasSubstr("550"));
}

TEST_F(SmtpDialogueTest, BracketAddressAsksTheBareMailboxAndVerifiesTheWholeAddress) {
  settings.UseVrfy = 1;
  // The mailbox is listed without a domain because RCPT TO carries just the part before the @ for
  // a bracketed address.
  Serve(MailServer({.mailboxes = {{"john", "250 2.1.5 Ok"}}}));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(client.CheckMailbox("john@[127.0.0.1]", comment, sizeof comment, 0), 1);
  EXPECT_EQ(client.CheckMailbox("nobody@[127.0.0.1]", comment, sizeof comment, 0), 0);
  client.EndSession();
  // VRFY follows the accepted john, with the address in full, but not the refused nobody: a
  // negative answer is not asked about again.
  EXPECT_EQ(Commands(),
            "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<john>\n"
            "VRFY john@[127.0.0.1]\nRCPT TO:<nobody>\nRSET\nQUIT\n");
  // The VRFY answer is logged, although the result of the question does not depend on it.
  EXPECT_THAT(log.lines(), testing::Contains("252 2.0.0 Cannot VRFY user"));
}

TEST_F(SmtpDialogueTest, VrfyAnswerNeverChangesTheResult) {
  settings.UseVrfy = 1;
  // The two answers contradict each other on purpose: RCPT TO accepts the mailbox and VRFY denies
  // it.
  Serve(MailServer({.mailboxes = {{"bob@x.test", "251 forwarding"}},
                    .vrfy_reply = "550 5.1.1 no such user"}));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(client.CheckMailbox("bob@x.test", comment, sizeof comment, 0), 1);
  // The comment keeps the RCPT reply as well; the VRFY text does not overwrite it.
  EXPECT_STREQ(comment, "251 forwarding");
  client.EndSession();
}

TEST_F(SmtpDialogueTest, CloseAfterMailFromFailsTheFirstQuestion) {
  Serve(Script()
            .Send(Line("220 mx ready"))
            .Then(ExpectCommand("HELO "))
            .Send(Line("250 mx"))
            .Then(ExpectCommand("MAIL FROM:"))
            .Send(Line("250 ok"))
            .Close());
  // The session opens normally, since the server closes after its answer to MAIL FROM. The loss is
  // noticed by the next question.
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(client.CheckMailbox("bob@x.test", comment, sizeof comment, 0), -1);
  EXPECT_STREQ(comment, "Connection losed (SMTP)");
  // CheckMailbox closes the socket itself when the connection breaks, so the later calls find no
  // session.
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
  size_t lines = log.lines().size();
  client.EndSession();  // nothing left to end
  // The unchanged count shows that EndSession attempted neither RSET nor QUIT on the closed
  // connection.
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(client.CheckMailbox("bob@x.test", comment, sizeof comment, 0), -1);
  EXPECT_EQ(log.lines().size(), lines);  // no session: nothing logged
}

// A server that breaks at each step of the session in turn.
struct BreakCase {
  const char* name;
  // Held by value and moved out when the server takes it, which is why the loop over the cases
  // uses a non-const reference.
  Script script;
  int result;
  const char* comment;
};

// Lists the breaks in the order of the dialogue. Where the script closes, the client should report
// the lost connection. Where it sends bytes that are no reply and then waits, the client must
// recognise the protocol error and hang up by itself. A CloseInGreeting line has its code and
// hyphen, so it is an unfinished reply and counts as lost, not as malformed.
std::vector<BreakCase> BreakCases() {
  // Both helpers build a new script at each call, so the steps one case adds do not turn up in
  // another.
  auto greet = [] { return Script().Send(Line("220 mx ready")); };
  auto helo = [&] { return greet().Then(ExpectCommand("HELO ")).Send(Line("250 mx")); };
  return {
      {"CloseBeforeGreeting", Script().Close(), -1, "Connection losed (SMTP)"},
      {"CloseInGreeting", Script().Send("220-mx\r\n220-still").Close(), -1,
       "Connection losed (SMTP)"},
      {"GreetingWithoutCode", Script().Send(Line("hello")).Then(WaitClientClose()), -1,
       "Protocol error (SMTP)"},
      {"GreetingFlood", Script().Send(Filler(10000)).Then(WaitClientClose()), -1,
       "Protocol error (SMTP)"},
      {"CodelessGreeting",
       Script().Send(Filler(2993) + "\r\n" + "more\r\n").Then(WaitClientClose()), -1,
       "Protocol error (SMTP)"},
      {"CloseAfterGreeting", greet().Then(ExpectCommand("HELO ")).Close(), -1,
       "Connection losed (SMTP)"},
      // A text of two characters (NULs fill the buffer, so the read completes).
      {"ShortHeloReply",
       greet().Then(ExpectCommand("HELO ")).Send("25" + Filler(3000, '\0')).Then(WaitClientClose()),
       -1, "Protocol error (SMTP)"},
      {"NulHeloReply",
       greet().Then(ExpectCommand("HELO ")).Send(Filler(3000, '\0')).Then(WaitClientClose()), -1,
       "Protocol error (SMTP)"},
      // Bytes without a code are no reply: the relay failed.
      {"HeloFlood", greet().Then(ExpectCommand("HELO ")).Send(Filler(4000)).Then(WaitClientClose()),
       -1, "Protocol error (SMTP)"},
      {"CloseAfterHelo", helo().Then(ExpectCommand("MAIL FROM:")).Close(), -1,
       "Connection losed (SMTP)"},
      {"ShortMailReply",
       helo().Then(ExpectCommand("MAIL FROM:")).Send("2" + Filler(3000, '\0')).Then(WaitClientClose()),
       -1, "Protocol error (SMTP)"},
      {"MailFlood", helo().Then(ExpectCommand("MAIL FROM:")).Send(Filler(3500)).Then(WaitClientClose()),
       -1, "Protocol error (SMTP)"},
  };
}

TEST_F(SmtpDialogueTest, ServerBreakingAtEachStepGivesThePartsResults) {
  for (BreakCase& c : BreakCases()) {
    SCOPED_TRACE(c.name);
    sim::TcpScriptServer peer;
    peer.AddScript(std::move(c.script));
    ASSERT_TRUE(peer.Start());
    SMTPClient fresh;
    smtp_test::LogSink sink;
    // A client of its own for each case: a fault or a closed socket left by one break cannot
    // colour the next.
    fresh.SetTarget(peer.spec().c_str(), &smtp_test::LogSink::Callback, &sink);
    char text[620] = "";
    EXPECT_EQ(fresh.StartSession("a@b.test", "client.test", text, sizeof text), c.result);
    EXPECT_STREQ(text, c.comment);
    EXPECT_EQ(fresh.connection.GetSocket(), kInvalidSocket);
    // The text handed to the caller is also the last thing logged; no further command follows the
    // failure.
    EXPECT_EQ(sink.lines().back(), c.comment);
    peer.Stop();
  }
}

// Opens a good session each time and breaks it at the answer to RCPT TO. A full line without a
// code is judged as soon as it is read, so it is a protocol error whether the server closes
// afterwards or stays. The cut reply has proper codes on both its lines and merely lacks the end,
// so there the connection counts as lost.
TEST_F(SmtpDialogueTest, RcptBreakingGivesMinusOne) {
  struct Case {
    const char* name;
    std::string after_rcpt;  // bytes sent after the RCPT TO line
    bool wait_for_close;     // then wait for the client to close, else close
    const char* comment;
  } cases[] = {
      {"Close", "", false, "Connection losed (SMTP)"},
      {"Short", "55" + Filler(3000, '\0'), true, "Protocol error (SMTP)"},
      {"NoCodeThenClose", "mailbox unknown\r\n", false, "Protocol error (SMTP)"},
      {"NoCodeThenSilence", "mailbox unknown\r\n", true, "Protocol error (SMTP)"},
      {"CutMultiLine", "550-5.1.1 first\r\n550-5.1.1 sec", false, "Connection losed (SMTP)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::TcpScriptServer peer;
    Script script = Script()
                        .Send(Line("220 mx"))
                        .Then(ExpectCommand("HELO "))
                        .Send(Line("250 mx"))
                        .Then(ExpectCommand("MAIL FROM:"))
                        .Send(Line("250 ok"))
                        .Then(ExpectCommand("RCPT TO:"));
    // In the "Close" case nothing is sent, and the server closes right after the question.
    if (!c.after_rcpt.empty()) script.Send(c.after_rcpt);
    if (c.wait_for_close) script.Then(WaitClientClose());
    // Close comes last in both variants. After WaitClientClose the client has already gone, so it
    // decides nothing there.
    peer.AddScript(script.Close());
    ASSERT_TRUE(peer.Start());
    SMTPClient fresh;
    // No callback and no user: the session has to work the same without a log.
    fresh.SetTarget(peer.spec().c_str(), nullptr, nullptr);
    char text[620] = "";
    // Must stop the test on failure: without an open session CheckMailbox gives -1 too, and the
    // check below would pass for the wrong reason.
    ASSERT_EQ(fresh.StartSession("a@b.test", "client.test", text, sizeof text), 0);
    EXPECT_EQ(fresh.CheckMailbox("bob@x.test", text, sizeof text, 0), -1);
    EXPECT_STREQ(text, c.comment);
    EXPECT_EQ(fresh.connection.GetSocket(), kInvalidSocket);
    peer.Stop();
  }
}

TEST_F(SmtpDialogueTest, AbortWhileTheServerIsSilentAfterHelo) {
  Serve(Script().Send(Line("220 mx")).Then(ExpectCommand("HELO ")).Silent());
  int result = 99;
  std::thread worker([&] { result = Start(); });
  // Waits until HELO is logged, so the stop comes after the greeting was accepted and while the
  // server owes an answer.
  ASSERT_TRUE(log.WaitFor("HELO client.test"));
  client.Abort();
  // The worker writes result, so it may be read after the join and not before.
  worker.join();
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(client.stopped());
}

// Outside texts with line breaks never reach the wire.
TEST_F(SmtpDialogueTest, SenderWithLineBreakIsRefusedBeforeConnecting) {
  Serve(MailServer({}));
  // Put into MAIL FROM as it stands, this sender would end the command early and add a DATA and a
  // second MAIL FROM of its own. The 2 is given before a socket is opened.
  EXPECT_EQ(Start("me@client.test>\r\nDATA\r\nMAIL FROM:<x@y.test"), 2);
  EXPECT_EQ(std::string(comment), Message(75));
  // Without this check a catalogue lacking message 75 would make both sides empty, and the
  // comparison above would pass.
  EXPECT_FALSE(std::string(comment).empty());
  // The server is running and reachable, so the zero shows that the client chose not to connect.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SmtpDialogueTest, OwnDomainWithLineBreakIsRefusedBeforeConnecting) {
  Serve(MailServer({}));
  // A lone line feed is enough for a refusal; the domain would otherwise carry RSET into the HELO
  // line.
  EXPECT_EQ(client.StartSession("a@b.test", "client.test\nRSET", comment, sizeof comment), 2);
  EXPECT_EQ(std::string(comment), Message(75));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SmtpDialogueTest, DividerWithLineBreakIsRefusedBeforeConnecting) {
  // The divider is written into the commands as well, so a line break in the settings is refused
  // like one in an address. The sender and the domain are ordinary here, which leaves the divider
  // as the cause.
  settings.CmdDivider[0] = '\r';
  settings.CmdDivider[1] = '\n';
  settings.CmdDivider[2] = '\0';
  Serve(MailServer({}));
  EXPECT_EQ(Start(), 2);
  EXPECT_EQ(std::string(comment), Message(75));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(SmtpDialogueTest, AddressWithLineBreakIsRefusedAndTheSessionGoesOn) {
  Serve(MailServer({.mailboxes = {{"ok@x.test", "250 ok"}}}));
  ASSERT_EQ(Start(), 0);
  // Here the session is already open and just this one question is refused. The 2 says nothing
  // about the mailbox, and unlike the -1 of a broken session it leaves the connection usable.
  EXPECT_EQ(client.CheckMailbox("a@x.test>\r\nDATA\r\nRCPT TO:<b@x.test", comment, sizeof comment, 0),
            2);
  EXPECT_EQ(std::string(comment), Message(75));
  // The next address gets its own answer. Had part of the refused one been sent, the replies would
  // now be out of step with the questions.
  EXPECT_EQ(client.CheckMailbox("ok@x.test", comment, sizeof comment, 0), 1);
  client.EndSession();
  // The record goes straight from MAIL FROM to the good address: not even the harmless beginning
  // of the refused one was written.
  EXPECT_EQ(Commands(),
            "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<ok@x.test>\nRSET\nQUIT\n");
  EXPECT_THAT(Commands(), Not(HasSubstr("DATA")));
}

}  // namespace
