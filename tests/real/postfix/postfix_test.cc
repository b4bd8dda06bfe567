// The SMTP dialogue against a real Postfix (Debian's postfix), started by the
// test in the foreground with its own configuration, queue and data folders
// under a temporary folder, smtpd on loopback ports. No system service is
// involved and nothing is delivered. The test skips itself when postfix is
// not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "frame/globals.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "smtp/smtp_client.h"
#include "tests/real/support/loopback.h"
#include "tests/real/support/postfix_server.h"

namespace {

using real_servers::PostfixServer;
using testing::HasSubstr;
using testing::Not;

class PostfixTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Postfix's master insists on root; an ordinary developer skips these.
    if (!PostfixServer::Unavailable().empty()) return;
    instance_ = new PostfixServer;
    start_error_ = new std::string(instance_->Start());
  }
  static void TearDownTestSuite() {
    if (instance_ != nullptr) instance_->Stop();
    delete instance_;
    delete start_error_;
    instance_ = nullptr;
    start_error_ = nullptr;
  }

  void SetUp() override {
    if (instance_ == nullptr) GTEST_SKIP() << PostfixServer::Unavailable();
    ASSERT_EQ(*start_error_, "");
    saved_ = settings;
    settings = CM_settings();
    settings.DetectDomain = 1;
    settings.DoRset = 1;
    settings.UseVrfy = 0;
    settings.UseSocks5 = 0;
  }
  void TearDown() override {
    if (instance_ != nullptr) settings = saved_;
  }

  static void Log(void* user, int32_t, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
  }
  std::string Relay(int port) { return real_servers::LoopbackSpec(port); }
  // The local port of the client's connection, as Postfix logs it.
  int LocalPort() {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(client.connection.GetSocket(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return 0;
    }
    return ntohs(local.sin_port);
  }
  // Postfix's "disconnect from" line of the session from local port `port`:
  // it lists every command of the session with its count.
  std::string DisconnectLine(int port) {
    const std::string key = "disconnect from unknown[127.0.0.1]:" + std::to_string(port) + " ";
    std::string log;
    EXPECT_TRUE(instance_->WaitForLog(key, 1, &log)) << log;
    size_t at = log.find(key);
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
  }

  static PostfixServer* instance_;
  static std::string* start_error_;
  SMTPClient client;
  std::vector<std::string> lines;
  char comment[620] = "";

 private:
  CM_settings saved_;
};

PostfixServer* PostfixTest::instance_ = nullptr;
std::string* PostfixTest::start_error_ = nullptr;

// What one group gave against Postfix, run as the driver runs it.
struct Outcome {
  int start = -9;
  bool pipelined = false;
  std::vector<int> results;
  std::vector<std::string> comments;
  std::vector<std::string> log;  // without the greeting exchange (HELO or EHLO and its reply)
  std::string disconnect;        // Postfix's line about the session
};

class PostfixDialogueTest : public PostfixTest {
 protected:
  void TearDown() override {
    SetExtendedSmtpDialogue(0);
    PostfixTest::TearDown();
  }
  Outcome Run(int server_port, bool extended, const std::vector<const char*>& addresses,
              const char* sender = "verifier@client.test", const char* own_domain = "client.test") {
    SetExtendedSmtpDialogue(extended ? 1 : 0);
    Outcome out;
    std::vector<std::string> all;
    std::string relay = Relay(server_port);
    SMTPClient c;
    c.SetTarget(relay.c_str(), &PostfixTest::Log, &all);
    c.PlanGroup(addresses.data(), static_cast<int>(addresses.size()));
    char text[620] = "";
    out.start = c.StartSession(sender, own_domain, text, sizeof text);
    out.pipelined = c.pipelining();
    out.comments.push_back(text);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(c.connection.GetSocket(), reinterpret_cast<sockaddr*>(&local), &length);
    if (out.start == 0) {
      for (const char* address : addresses) {
        out.results.push_back(c.CheckMailbox(address, text, sizeof text, 0));
        out.comments.push_back(text);
      }
      c.EndSession();
    }
    EXPECT_EQ(c.connection.GetSocket(), kInvalidSocket);
    for (size_t i = 0; i < all.size(); ++i) {
      // Lines 3 and 4 are the greeting command and its reply.
      if (i != 3 && i != 4) out.log.push_back(all[i]);
    }
    out.disconnect = DisconnectLine(ntohs(local.sin_port));
    return out;
  }
  // The classic and the extended dialogue on the same group: the same
  // results, comments and log lines; returns the extended one's outcome.
  Outcome Compare(int server_port, const std::vector<const char*>& addresses,
                  const char* sender = "verifier@client.test",
                  const char* own_domain = "client.test") {
    Outcome classic = Run(server_port, false, addresses, sender, own_domain);
    Outcome extended = Run(server_port, true, addresses, sender, own_domain);
    EXPECT_EQ(extended.start, classic.start);
    EXPECT_EQ(extended.results, classic.results);
    EXPECT_EQ(extended.comments, classic.comments);
    EXPECT_EQ(extended.log, classic.log);
    EXPECT_THAT(classic.disconnect, HasSubstr(" helo=1 "));
    EXPECT_THAT(classic.disconnect, Not(HasSubstr("ehlo")));
    EXPECT_THAT(extended.disconnect, HasSubstr(" ehlo=1 "));
    EXPECT_THAT(extended.disconnect, Not(HasSubstr("helo=")));
    for (const Outcome* o : {&classic, &extended}) {
      EXPECT_THAT(o->disconnect, Not(HasSubstr("data")));
      EXPECT_THAT(o->disconnect, Not(HasSubstr("unknown=")));
    }
    return extended;
  }
};

TEST_F(PostfixDialogueTest, ClassifiesPostfixRepliesAndEndsWithoutData) {
  struct Case {
    const char* address;
    int result;
    const char* reply;
  } cases[] = {
      {"alice@orblib.test", 1, "250 2.1.5"},
      {"Bob@Orblib.Test", 1, "250 2.1.5"},
      {"nobody@orblib.test", 0, "550 5.1.1"},
      {"grey@orblib.test", 2, "450 4.7.1"},
      {"full@orblib.test", 2, "552 5.2.2"},       // mentions "over quota"
      {"someone@elsewhere.test", 2, "554 5.7.1"},  // relay access denied
  };
  std::vector<const char*> addresses;
  for (const Case& c : cases) addresses.push_back(c.address);
  const Outcome got = Compare(instance_->port(), addresses);
  ASSERT_EQ(got.start, 0) << got.comments[0];
  EXPECT_TRUE(got.pipelined);  // Postfix lists PIPELINING
  EXPECT_THAT(got.comments[0], HasSubstr("250 2.1.0"));
  ASSERT_EQ(got.results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got.results[i], cases[i].result) << got.comments[i + 1];
    EXPECT_THAT(got.comments[i + 1], testing::StartsWith(cases[i].reply)) << cases[i].address;
  }
  EXPECT_THAT(got.disconnect, HasSubstr("mail=1"));
  EXPECT_THAT(got.disconnect, HasSubstr("rcpt=2/6"));
  EXPECT_THAT(got.disconnect, HasSubstr("rset=1"));
  EXPECT_THAT(got.disconnect, HasSubstr("quit=1"));
  EXPECT_THAT(instance_->Log(), Not(HasSubstr("queued as")));
}

TEST_F(PostfixDialogueTest, VrfyIsLoggedWhereAnsweredAndWhereDisabled) {
  settings.UseVrfy = 1;
  for (int port : {instance_->port(), instance_->port_novrfy()}) {
    SCOPED_TRACE(port);
    const Outcome got = Compare(port, {"alice@orblib.test", "nobody@orblib.test"});
    ASSERT_EQ(got.start, 0) << got.comments[0];
    EXPECT_FALSE(got.pipelined);  // VRFY waits for its RCPT TO
    EXPECT_THAT(got.results, testing::ElementsAre(1, 0));
    EXPECT_THAT(got.log, testing::Contains("VRFY alice@orblib.test"));
    EXPECT_THAT(got.log, Not(testing::Contains("VRFY nobody@orblib.test")));
    if (port == instance_->port()) {
      EXPECT_THAT(got.log, testing::Contains(testing::StartsWith("252 2.0.0 alice@orblib.test")));
    } else {
      EXPECT_THAT(got.log, testing::Contains(testing::StartsWith("502 5.5.1")));
    }
  }
}

TEST_F(PostfixDialogueTest, DetectedDomainAndPostmasterSenderWithoutReset) {
  settings.DetectDomain = 0;
  settings.DoRset = 0;
  const Outcome got = Compare(instance_->port(), {"bob@orblib.test"}, "", "ignored.test");
  ASSERT_EQ(got.start, 0) << got.comments[0];
  EXPECT_TRUE(got.pipelined);
  EXPECT_THAT(got.results, testing::ElementsAre(1));
  EXPECT_THAT(got.log, testing::Contains("MAIL FROM:<postmaster@localhost>"));
  EXPECT_THAT(got.disconnect, HasSubstr("quit=1"));
  EXPECT_THAT(got.disconnect, Not(HasSubstr("rset")));
}

TEST_F(PostfixDialogueTest, ClassicSessionSaysHeloLocalhost) {
  settings.DetectDomain = 0;
  std::vector<std::string> all;
  std::string relay = Relay(instance_->port());
  client.SetTarget(relay.c_str(), &PostfixTest::Log, &all);
  ASSERT_EQ(client.StartSession("", "ignored.test", comment, sizeof comment), 0) << comment;
  client.EndSession();
  EXPECT_THAT(all, testing::Contains("HELO localhost"));
}

}  // namespace
