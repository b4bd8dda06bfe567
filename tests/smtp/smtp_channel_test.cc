// The SMTP channel: reading whole replies, logging, errors, the connection's
// route and port, and the stop from another thread.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>

#include "platform/format.h"
#include "sim/scripted/socks5_script.h"
#include "tests/smtp/smtp_fixture.h"

namespace {

using sim::Script;
using sim::smtp::Filler;
using sim::smtp::Line;
using sim::smtp::MultiLine;
using sim::smtp::SendBytewise;
using smtp_test::LogSink;
using smtp_test::Message;
using testing::ElementsAre;

// Drives SMTPClient below the level of a mail dialogue against scripted loopback servers: single
// replies, log lines, error texts, the way to the server, and Abort from a second thread. For the
// reading tests, Connect opens the socket without StartSession, so the server's first bytes are
// still unread, and Read fetches one reply, leaving the raw bytes in buffer and the return value
// in result. The other tests run StartSession, directly or through the fixture, and look at the
// log and the commands received. Settings and target have to be in place before the session
// starts.
class SmtpChannelTest : public smtp_test::SmtpTest {
 protected:
  // Opens the connection with the greeting read by the test itself: starts
  // a session against a server that sends `bytes` and nothing else, reading
  // only as far as the connection.
  void Connect(Script script) {
    Serve(std::move(script));
    // The route and the connection, as StartSession opens them.
    client.connection.Shutdown();
    client.connection.Initialize(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(client.connection.CreateSocket(client.relay, 25, 0), 0);
  }
  // Reads one reply and returns its text up to the first NUL, so a test can compare it in one
  // expression. Sixteen '#' characters lie behind the capacity handed to ReadReply, and a write
  // past the end would change them.
  std::string Read(int capacity = SMTPClient::kReplySize) {
    buffer.assign(static_cast<size_t>(capacity) + 16, '#');
    result = client.ReadReply(buffer.data(), capacity);
    // Nothing is ever written past the capacity.
    EXPECT_EQ(buffer.substr(static_cast<size_t>(capacity)), std::string(16, '#'));
    return std::string(buffer.c_str());
  }

  std::string buffer;
  int result = 0;
};

TEST_F(SmtpChannelTest, SingleLineReplyIsReturnedWithoutItsLineEnd) {
  Connect(Script().Send("220 mx.test ready\r\n").Silent());
  EXPECT_EQ(Read(), "220 mx.test ready");
  // The count is that of the text without its CR LF: "220 mx.test ready" has 17 characters.
  EXPECT_EQ(result, 17);
}

TEST_F(SmtpChannelTest, MultiLineReplyIsJoinedWhetherSentWholeOrByteByByte) {
  const std::string wire = MultiLine(250, {"mx.test", "PIPELINING", "8BITMIME"});
  for (bool bytewise : {false, true}) {
    SCOPED_TRACE(bytewise ? "byte by byte" : "one segment");
    // Each round has its own server and client, so bytes left over from one cannot reach the
    // other.
    sim::TcpScriptServer peer;
    // The server stays connected and silent after the reply. The reader therefore has to find the
    // end by the space after the code on the last line, not by the close.
    peer.AddScript(bytewise ? Script().Then(SendBytewise(wire)).Silent() : Script().Send(wire).Silent());
    ASSERT_TRUE(peer.Start());
    SMTPClient reader;
    reader.connection.Initialize(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(reader.connection.CreateSocket(peer.spec().c_str(), 25, 0), 0);
    char reply[SMTPClient::kReplySize];
    int n = reader.ReadReply(reply, sizeof reply);
    // Line breaks between the lines are kept; just the last one is taken off.
    EXPECT_STREQ(reply, "250-mx.test\r\n250-PIPELINING\r\n250 8BITMIME");
    EXPECT_EQ(n, static_cast<int>(std::strlen(reply)));
    reader.connection.Shutdown();
    peer.Stop();
  }
}

TEST_F(SmtpChannelTest, LineOfExactlyThreeDigitsEndsTheReply) {
  // The second line has neither a hyphen nor a space after its code. It still counts as the last
  // line, or the read would wait on a silent server.
  Connect(Script().Send("250-first\r\n250\r\n").Silent());
  EXPECT_EQ(Read(), "250-first\r\n250");
}

// Lines that are no reply line, each followed by a server that says
// nothing more: the read ends at once as a protocol error instead of taking
// them for continuation lines and waiting for more.
struct NoReplyCase {
  // Also becomes part of the test's name, where GoogleTest allows letters and digits but no
  // spaces.
  const char* name;
  // A std::string because one case starts with a NUL, where a C string would end at once.
  std::string bytes;
};

// What a failure and the test list show of the case.
void PrintTo(const NoReplyCase& c, std::ostream* os) { *os << c.name; }

class NoReplyLineTest : public SmtpChannelTest, public testing::WithParamInterface<NoReplyCase> {};

TEST_P(NoReplyLineTest, IsAProtocolErrorAtOnce) {
  Connect(Script().Send(GetParam().bytes).Silent());
  // The text is empty although bytes did arrive, so a caller cannot show them as a reply.
  EXPECT_EQ(Read(), "");
  EXPECT_EQ(result, -1);
  // A lost connection also ends in -1 for the session; the fault tells that the peer did speak,
  // but not in replies.
  EXPECT_EQ(client.fault(), SMTPClient::kNoReply);
}

// Rows differ in where the rule breaks: in the code itself, in the character after it, or on a
// later line that has no code or another one. The NUL case gives its length, 1 + 8 = 9, and splits
// the literal because "\0250" would be read as the octal escape \025 followed by 0.
INSTANTIATE_TEST_SUITE_P(
    Lines, NoReplyLineTest,
    testing::Values(NoReplyCase{"FourDigits", "2501 ok\r\n"}, NoReplyCase{"TwoDigits", "25 ok\r\n"},
                    NoReplyCase{"HyphenFirst", "-250\r\n"}, NoReplyCase{"Letters", "abc\r\n"},
                    NoReplyCase{"NulFirst", std::string("\0" "250 ok\r\n", 9)},
                    NoReplyCase{"BareCr", "\r"}, NoReplyCase{"EmptyLine", "\r\n"},
                    NoReplyCase{"CodeThenTab", "250\tok\r\n"},
                    NoReplyCase{"TextWithoutLineEnd", "hello there"},
                    NoReplyCase{"CodelessAfterContinuation", "250-first\r\nsecond\r\n"},
                    NoReplyCase{"OtherCodeOnLaterLine", "250-first\r\n550 second\r\n"},
                    NoReplyCase{"LongCodelessLine", Filler(2993) + "\r\n" + "more\r\n"}),
    [](const testing::TestParamInfo<NoReplyCase>& p) { return std::string(p.param.name); });

TEST_F(SmtpChannelTest, CloseBeforeTheReplyIsCompleteGivesZero) {
  // Both lines carry the hyphen that promises another one, so the reply is unfinished when the
  // server closes. That is 0, not the -1 of a malformed line.
  Connect(Script().Send("250-first\r\n250-second\r\n").Close());
  Read();
  EXPECT_EQ(result, 0);
}

TEST_F(SmtpChannelTest, LastLineWithoutItsLineEndBeforeTheCloseCompletes) {
  // The last line has its code and a space, so the close may stand in for the missing line end.
  Connect(Script().Send("250-first\r\n250 last").Close());
  EXPECT_EQ(Read(), "250-first\r\n250 last");
}

TEST_F(SmtpChannelTest, LongLinesAreReadInPiecesAndNeverOverrun) {
  // A 3000-byte line with a code: the first read fills the buffer.
  Connect(Script().Send("250 " + Filler(3000) + "\r\n").Silent());
  std::string reply = Read();
  EXPECT_EQ(reply.substr(0, 4), "250 ");
  // The line is longer than the buffer, so the read stops 5 bytes short of the capacity and still
  // counts as a reply.
  EXPECT_EQ(result, SMTPClient::kReplySize - 5);
}

TEST_F(SmtpChannelTest, SmallCapacitiesAreSafe) {
  Connect(Script().Send("250 ok\r\n").Silent());
  Read(3);
  // A buffer this small takes nothing from the connection: the next read still begins with the
  // code.
  EXPECT_EQ(result, 0);
  Read(8);  // room for "250 " and nothing more: complete by size
  EXPECT_EQ(buffer.substr(0, 3), "250");
}

TEST_F(SmtpChannelTest, LogLineNeedsBothCallbackAndUser) {
  SMTPClient lone;
  LogSink sink;
  lone.SetTarget("127.0.0.1", nullptr, &sink);
  lone.LogLine("nobody hears this", 0);
  lone.SetTarget("127.0.0.1", &LogSink::Callback, nullptr);
  lone.LogLine("nor this", 0);
  // Checked before the third target is set, to show that both lines above were dropped and not
  // held back.
  EXPECT_TRUE(sink.lines().empty());
  lone.SetTarget("127.0.0.1", &LogSink::Callback, &sink);
  lone.LogLine("this one", 7);
  EXPECT_THAT(sink.lines(), ElementsAre("this one"));
  EXPECT_THAT(sink.codes(), ElementsAre(7));
}

TEST_F(SmtpChannelTest, MessagesAndErrorsComeFromTheCatalogue) {
  SMTPClient c;
  LogSink sink;
  c.SetTarget("127.0.0.1", &LogSink::Callback, &sink);
  c.LogMessage(1, 0);
  c.LogMessage(2, 0);
  // Notices and errors are numbered apart: 2 is "Connected with SMTP-server" as a notice and the
  // lost connection as an error. The tests compare catalogue texts letter by letter, so their
  // spelling has to stay as it is.
  c.SetError(2, 5);
  EXPECT_STREQ(c.last_error, "Connection losed (SMTP)");
  EXPECT_THAT(sink.lines(), ElementsAre("Connecting to SMTP server...", "Connected with SMTP-server",
                                        "Connection losed (SMTP)"));
  EXPECT_THAT(sink.codes(), ElementsAre(0, 0, 5));
}

TEST_F(SmtpChannelTest, WithoutLibraryControlNoticesAreEmptyAndErrorsKeepTheirText) {
  SMTPClient c;
  LogSink sink;
  c.SetTarget("127.0.0.1", &LogSink::Callback, &sink);
  // Fills last_error while the catalogue is still there, so there is an older text to keep.
  c.SetError(3, 0);
  CLibControl* saved = currentControl;
  currentControl = nullptr;
  c.LogMessage(1, 0);
  // No text can be found for error 2, so last_error stays at the text of error 3 and that one is
  // logged again.
  c.SetError(2, 0);
  // The pointer is global and is put back before the checks, which could otherwise affect later
  // tests.
  currentControl = saved;
  EXPECT_STREQ(c.last_error, "Protocol error (SMTP)");
  EXPECT_THAT(sink.lines(), ElementsAre("Protocol error (SMTP)", "", "Protocol error (SMTP)"));
}

TEST_F(SmtpChannelTest, StartSessionWithoutTargetIsABadState) {
  SMTPClient fresh;
  // Starts with old content to show that the error text replaces it.
  char text[300] = "old";
  EXPECT_EQ(fresh.StartSession("a@b.test", "client.test", text, sizeof text), -1);
  EXPECT_STREQ(text, "SMTP Client error: bad object state");
}

TEST_F(SmtpChannelTest, RefusedConnectionGivesTheSocketsText) {
  // A port on loopback where nobody listens.
  sim::TcpScriptServer closed;
  ASSERT_TRUE(closed.Start());
  // Copied while the server runs; after Stop the address is the same but nobody listens on it.
  std::string spec = closed.spec();
  closed.Stop();
  client.SetTarget(spec.c_str(), &LogSink::Callback, &log);
  EXPECT_EQ(Start(), -1);
  EXPECT_STREQ(comment, "Can't connect to host (TCP)");
  EXPECT_THAT(log.lines(), ElementsAre("Connecting to SMTP server...", "Can't connect to host (TCP)"));
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
}

TEST_F(SmtpChannelTest, RelayWithoutPortUsesTheDefaultSmtpPort) {
  server.AddScript(Script().Send("554 go away\r\n").Then(sim::smtp::WaitClientClose()));
  ASSERT_TRUE(server.Start());
  // The target below names no port, so the default is the one thing that can lead the client to
  // this server.
  SetDefaultSmtpPort(server.port());
  EXPECT_EQ(GetDefaultSmtpPort(), server.port());
  client.SetTarget("127.0.0.1", &LogSink::Callback, &log);
  EXPECT_EQ(Start(), -1);  // reached it: the 554 greeting is a protocol error
  EXPECT_STREQ(comment, "Protocol error (SMTP)");
  EXPECT_TRUE(server.WaitForConnections(1));
}

TEST(SmtpDefaultPort, RefusesPortsOutOfRange) {
  SetDefaultSmtpPort(2525);
  // Ports run from 1 to 65535. The three values outside are ignored, and the 2525 set before them
  // stays.
  SetDefaultSmtpPort(0);
  SetDefaultSmtpPort(-1);
  SetDefaultSmtpPort(65536);
  EXPECT_EQ(GetDefaultSmtpPort(), 2525);
  // Also leaves the process-wide default at the usual port for later tests.
  SetDefaultSmtpPort(25);
  EXPECT_EQ(GetDefaultSmtpPort(), 25);
}

TEST_F(SmtpChannelTest, SessionGoesThroughTheConfiguredSocks5Proxy) {
  server.AddScript(sim::smtp::MailServer({.mailboxes = {{"bob@x.test", "250 2.1.5 Ok"}}}));
  ASSERT_TRUE(server.Start());
  sim::TcpScriptServer proxy;
  // The scripted proxy asks for this login and password, so they must match the settings below.
  proxy.AddScript(sim::socks5::ProxyScript({.login = "user", .password = "secret"}));
  ASSERT_TRUE(proxy.Start());
  settings.UseSocks5 = 1;
  platform::FormatText(settings.Socks5Addr, sizeof settings.Socks5Addr, "127.0.0.1");
  settings.Socks5Port = proxy.port();
  settings.Socks5Auth = 1;
  platform::FormatText(settings.Socks5Login, sizeof settings.Socks5Login, "user");
  platform::FormatText(settings.Socks5Password, sizeof settings.Socks5Password, "secret");

  client.SetTarget(server.spec().c_str(), &LogSink::Callback, &log);
  ASSERT_EQ(Start(), 0) << comment;
  EXPECT_EQ(client.CheckMailbox("bob@x.test", comment, sizeof comment, 0), 1);
  client.EndSession();
  // The proxy's finished script and the RCPT line in the mail server's record together show that
  // the dialogue went through the proxy.
  EXPECT_TRUE(proxy.WaitForFinished(1));
  EXPECT_EQ(proxy.vars(0)["login"], "user");
  EXPECT_THAT(proxy.failures(), testing::IsEmpty());
  EXPECT_THAT(Commands(), testing::HasSubstr("RCPT TO:<bob@x.test>\n"));
}

TEST_F(SmtpChannelTest, AbortEndsABlockedReadAtOnce) {
  Serve(Script().Silent());  // connects, then never says a word
  // 99 is no result of StartSession, so a worker that never stored one would be noticed.
  int result = 99;
  std::thread worker([&] { result = Start(); });
  // Once this line is logged the connection stands and the greeting is next, so Abort meets a
  // session that is waiting for the server.
  ASSERT_TRUE(log.WaitFor("Connected with SMTP-server"));
  auto before = std::chrono::steady_clock::now();
  client.Abort();
  worker.join();
  auto waited = std::chrono::steady_clock::now() - before;
  EXPECT_LT(waited, std::chrono::seconds(2));
  EXPECT_TRUE(client.stopped());
  // A read cut short by the stop counts as a lost connection here.
  EXPECT_EQ(result, -1);
  // Everything after the stop returns at once.
  EXPECT_EQ(Start(), 0);
  // After a stop StartSession gives 0 while the question gives -1, so a 0 does not by itself mean
  // that a session is open.
  EXPECT_EQ(client.CheckMailbox("a@b.test", comment, sizeof comment, 0), -1);
}

TEST_F(SmtpChannelTest, AbortBetweenQuestionsSendsNothingMore) {
  Serve(sim::smtp::MailServer({.mailboxes = {{"a@x.test", "250 ok"}}}));
  ASSERT_EQ(Start(), 0);
  EXPECT_EQ(client.CheckMailbox("a@x.test", comment, sizeof comment, 0), 1);
  client.Abort();
  EXPECT_EQ(client.CheckMailbox("a@x.test", comment, sizeof comment, 0), -1);
  client.EndSession();
  std::string commands = Commands();
  // One RCPT, and neither RSET nor QUIT: after the stop EndSession writes nothing either.
  EXPECT_EQ(commands, "HELO client.test\nMAIL FROM:<verifier@client.test>\nRCPT TO:<a@x.test>\n");
}

TEST_F(SmtpChannelTest, DisconnectClosesTheConnection) {
  Serve(Script().Send("220 hi\r\n").Then(sim::smtp::WaitClientClose()));
  SMTPClient never_targeted;
  never_targeted.Disconnect();  // state 0: nothing to do
  // Opens the socket by hand, so Disconnect has a live connection to close although no session was
  // started.
  client.connection.Initialize(nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(client.connection.CreateSocket(client.relay, 25, 0), 0);
  client.Disconnect();
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);
  // The script ends when the client closes, so this sees the close from the server's side.
  EXPECT_TRUE(server.WaitForFinished(1));
}

}  // namespace
