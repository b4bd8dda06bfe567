// Whole checks against real servers from Debian on loopback: NSD serving the
// zone beside this file, a private Postfix (the SMTP tests' configuration:
// alice and bob exist, grey is greylisted, everyone else is unknown), and
// dante as the Socks5 proxy. Each is started by the test in the foreground
// with its own files in a temporary folder and stopped by its own process
// id. The tests skip themselves where a server is not installed or cannot
// be started (Postfix needs root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orblib/email_verify.h"
#include "tests/engine/check_fixture.h"
#include "tests/real/support/dante_server.h"
#include "tests/real/support/dns_servers.h"
#include "tests/real/support/loopback.h"
#include "tests/real/support/postfix_server.h"

namespace check_test {
namespace {

using testing::Contains;
using testing::HasSubstr;

struct Servers {
  real_servers::DnsServers dns{ORBLIB_REAL_DNS_DIR};
  real_servers::PostfixServer postfix;
  real_servers::DanteServer dante;
  std::string dns_error, postfix_error, dante_error;
};

class RealCheckTest : public CheckTest {
 protected:
  static void SetUpTestSuite() {
    servers_ = new Servers;
    servers_->dns_error = servers_->dns.Start(false);
    servers_->postfix_error = servers_->postfix.Start();
    // Without authentication.
    servers_->dante_error = servers_->dante.Start("none");
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    CheckTest::SetUp();
    if (!servers_->dns_error.empty()) GTEST_SKIP() << servers_->dns_error;
    if (!servers_->postfix_error.empty()) GTEST_SKIP() << servers_->postfix_error;
    SetText(settings.PrimaryDNS, servers_->dns.nsd_spec());
    SetDefaultSmtpPort(servers_->postfix.port());
  }

  struct Expected {
    const char* address;
    int32_t result;
    std::string comment_part;
  };
  std::vector<Expected> Cases() {
    return {
        {"alice@orblib.test", Exist, "127.0.0.1 \"250 2.1.5 Ok\""},
        {"carol@orblib.test", NotExistSmtp, "User unknown"},
        {"grey@orblib.test", Unknown, "Greylisted"},
    };
  }
  void ExpectChecked(CEmailVerify& contact, const Expected& e) {
    SCOPED_TRACE(e.address);
    ASSERT_EQ(contact.GetObjectStatus(), Complete);
    EXPECT_EQ(contact.GetObjectResult(), e.result);
    EXPECT_THAT(contact.GetCommentString(), HasSubstr(e.comment_part));
    std::vector<std::string> log = LogLines(contact.GetLogString());
    EXPECT_THAT(log, Contains("RCPT TO:<" + std::string(e.address) + ">"));
    EXPECT_THAT(log, Contains("QUIT"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), contact.GetCommentString());
  }

  static Servers* servers_;
};

Servers* RealCheckTest::servers_ = nullptr;

TEST_F(RealCheckTest, EachVerdictAlone) {
  for (const Expected& e : Cases()) {
    CEmailVerify contact;
    contact.SetEmail(e.address, nullptr, nullptr, 0);
    ASSERT_EQ(contact.Start(), 1);
    ASSERT_TRUE(WaitUntil([&] { return contact.IsComplete() == 1; }, 30000)) << e.address;
    ExpectChecked(contact, e);
  }
  CEmailVerify gone;
  gone.SetEmail("nobody@gone.test", nullptr, nullptr, 0);
  gone.Start();
  ASSERT_TRUE(WaitUntil([&] { return gone.IsComplete() == 1; }, 30000));
  EXPECT_EQ(gone.GetObjectResult(), NotExistDns);
  EXPECT_EQ(std::string(gone.GetCommentString()), Message(98) + ": \"" + Message(83) + "\".");
}

TEST_F(RealCheckTest, OneDomainAsAGroup) {
  std::vector<Expected> cases = Cases();
  std::vector<std::unique_ptr<CEmailVerify>> contacts;
  for (const Expected& e : cases) {
    contacts.push_back(std::make_unique<CEmailVerify>());
    contacts.back()->SetEmail(e.address, nullptr, nullptr, 0);
  }
  void* members[] = {contacts[1]->GetCMEmailPtr(), contacts[2]->GetCMEmailPtr()};
  ASSERT_EQ(contacts[0]->CheckBulkEmail(2, members), 2);
  ASSERT_TRUE(WaitUntil([&] { return contacts[0]->IsComplete() == 1; }, 30000));
  for (size_t i = 0; i < cases.size(); ++i) ExpectChecked(*contacts[i], cases[i]);
  // One session: every record saw the one MAIL FROM, each only its own RCPT.
  std::vector<std::string> carol = LogLines(contacts[1]->GetLogString());
  EXPECT_THAT(carol, Contains("MAIL FROM:<verifier@client.test>"));
  EXPECT_THAT(carol, testing::Not(Contains("RCPT TO:<alice@orblib.test>")));

  // A domain without mail servers, as a group.
  CEmailVerify a, b;
  a.SetEmail("a@gone.test", nullptr, nullptr, 0);
  b.SetEmail("b@gone.test", nullptr, nullptr, 0);
  void* gone_members[] = {b.GetCMEmailPtr()};
  ASSERT_EQ(a.CheckBulkEmail(1, gone_members), 1);
  ASSERT_TRUE(WaitUntil([&] { return a.IsComplete() == 1; }, 30000));
  EXPECT_EQ(a.GetObjectResult(), NotExistDns);
  EXPECT_EQ(b.GetObjectResult(), NotExistDns);
  EXPECT_STREQ(a.GetCommentString(), b.GetCommentString());
}

// UseMapping 1 keeps DNS off the proxy (SMTP only goes through dante); 0
// sends the DNS datagrams through dante's UDP relay as well.
class RealProxyTest : public RealCheckTest, public testing::WithParamInterface<int> {};

TEST_P(RealProxyTest, ThroughTheProxy) {
  if (!servers_->dante_error.empty()) GTEST_SKIP() << servers_->dante_error;
  settings.UseSocks5 = 1;
  settings.UseMapping = GetParam();
  settings.Socks5Auth = 0;
  SetText(settings.Socks5Addr, "127.0.0.1");

  // A dead proxy: no relay can be reached, which shows the route is the proxy's.
  settings.Socks5Port = real_servers::FreeTcpPort();
  CEmailVerify blocked;
  blocked.SetEmail("alice@orblib.test", nullptr, nullptr, 0);
  blocked.Start();
  ASSERT_TRUE(WaitUntil([&] { return blocked.IsComplete() == 1; }, 30000));
  EXPECT_EQ(blocked.GetObjectResult(), Unknown);
  if (GetParam() != 0) {
    EXPECT_EQ(std::string(blocked.GetCommentString()), Message(466));
  }

  settings.Socks5Port = servers_->dante.port();
  std::vector<std::unique_ptr<CEmailVerify>> contacts;
  for (const Expected& e : Cases()) {
    contacts.push_back(std::make_unique<CEmailVerify>());
    contacts.back()->SetEmail(e.address, nullptr, nullptr, 0);
  }
  void* members[] = {contacts[1]->GetCMEmailPtr(), contacts[2]->GetCMEmailPtr()};
  ASSERT_EQ(contacts[0]->CheckBulkEmail(2, members), 2);
  ASSERT_TRUE(WaitUntil([&] { return contacts[0]->IsComplete() == 1; }, 30000));
  std::vector<Expected> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) ExpectChecked(*contacts[i], cases[i]);
}

INSTANTIATE_TEST_SUITE_P(Mapping, RealProxyTest, testing::Values(1, 0), [](const testing::TestParamInfo<int>& p) {
  return p.param != 0 ? "DnsDirectSmtpThroughProxy" : "DnsAndSmtpThroughProxy";
});

}  // namespace
}  // namespace check_test
