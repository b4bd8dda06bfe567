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
#include <string>
#include <vector>

#include "frame/globals.h"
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

TEST_F(PostfixTest, ClassifiesPostfixRepliesAndEndsWithoutData) {
  std::string relay = Relay(instance_->port());
  client.SetTarget(relay.c_str(), &PostfixTest::Log, &lines);
  ASSERT_EQ(client.StartSession("verifier@client.test", "client.test", comment, sizeof comment), 0)
      << comment;
  int port = LocalPort();
  EXPECT_THAT(comment, HasSubstr("250 2.1.0"));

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
  for (const Case& c : cases) {
    EXPECT_EQ(client.CheckMailbox(c.address, comment, sizeof comment, 0), c.result) << comment;
    EXPECT_THAT(comment, testing::StartsWith(c.reply)) << c.address;
  }
  client.EndSession();
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);

  std::string line = DisconnectLine(port);
  EXPECT_THAT(line, HasSubstr("helo=1"));
  EXPECT_THAT(line, HasSubstr("mail=1"));
  EXPECT_THAT(line, HasSubstr("rcpt=2/6"));
  EXPECT_THAT(line, HasSubstr("rset=1"));
  EXPECT_THAT(line, HasSubstr("quit=1"));
  EXPECT_THAT(line, Not(HasSubstr("data")));
  EXPECT_THAT(line, Not(HasSubstr("ehlo")));
  EXPECT_THAT(instance_->Log(), Not(HasSubstr("queued as")));
}

TEST_F(PostfixTest, VrfyIsLoggedWhereAnsweredAndWhereDisabled) {
  settings.UseVrfy = 1;
  for (int port : {instance_->port(), instance_->port_novrfy()}) {
    SCOPED_TRACE(port);
    lines.clear();
    std::string relay = Relay(port);
    client.SetTarget(relay.c_str(), &PostfixTest::Log, &lines);
    ASSERT_EQ(client.StartSession("verifier@client.test", "client.test", comment, sizeof comment), 0)
        << comment;
    EXPECT_EQ(client.CheckMailbox("alice@orblib.test", comment, sizeof comment, 0), 1);
    EXPECT_EQ(client.CheckMailbox("nobody@orblib.test", comment, sizeof comment, 0), 0);
    client.EndSession();
    EXPECT_THAT(lines, testing::Contains("VRFY alice@orblib.test"));
    EXPECT_THAT(lines, Not(testing::Contains("VRFY nobody@orblib.test")));
    if (port == instance_->port()) {
      EXPECT_THAT(lines, testing::Contains(testing::StartsWith("252 2.0.0 alice@orblib.test")));
    } else {
      EXPECT_THAT(lines, testing::Contains(testing::StartsWith("502 5.5.1")));
    }
  }
}

TEST_F(PostfixTest, DetectedDomainAndPostmasterSenderWithoutReset) {
  settings.DetectDomain = 0;
  settings.DoRset = 0;
  std::string relay = Relay(instance_->port());
  client.SetTarget(relay.c_str(), &PostfixTest::Log, &lines);
  ASSERT_EQ(client.StartSession("", "ignored.test", comment, sizeof comment), 0) << comment;
  int port = LocalPort();
  EXPECT_EQ(client.CheckMailbox("bob@orblib.test", comment, sizeof comment, 0), 1);
  client.EndSession();
  EXPECT_THAT(lines, testing::Contains("HELO localhost"));
  EXPECT_THAT(lines, testing::Contains("MAIL FROM:<postmaster@localhost>"));
  std::string line = DisconnectLine(port);
  EXPECT_THAT(line, HasSubstr("quit=1"));
  EXPECT_THAT(line, Not(HasSubstr("rset")));
  EXPECT_THAT(line, Not(HasSubstr("data")));
}

}  // namespace
