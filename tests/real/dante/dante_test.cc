// The Socks5 routes of the client sockets against a real dante (Debian's
// dante-server) started on a loopback port: CONNECT carrying a line dialogue,
// UDP ASSOCIATE carrying a datagram and its answer, without authentication
// and with a user name and password. Skipped when dante is not installed.
#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "sim/scripted/tcp_script_server.h"
#include "sim/scripted/udp_script_server.h"
#include "tests/real/support/dante_server.h"
#include "tests/support/case_name.h"
#include "tests/transport/transport_fixture.h"
#include "transport/client_tcp_sock.h"
#include "transport/client_udp_sock.h"

namespace {

using real_servers::DanteServer;
using transport_test::Message;

constexpr const char* kUser = DanteServer::kUser;
constexpr const char* kPassword = DanteServer::kPassword;

class DanteTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (DanteServer::FindBinary().empty()) GTEST_SKIP() << "dante (danted/sockd) is not installed";
    method_ = GetParam();
    ASSERT_EQ(dante_.Start(method_), "");
  }
  bool WithLogin() const { return method_ == "username"; }
  const char* Login() const { return WithLogin() ? kUser : nullptr; }
  const char* Password() const { return WithLogin() ? kPassword : nullptr; }

  std::string method_;
  DanteServer dante_;
};

TEST_P(DanteTest, ConnectCarriesALineDialogue) {
  sim::TcpScriptServer mx;
  mx.AddScript(sim::Script()
                   .Send("220 mx.test ESMTP\r\n")
                   .ExpectLine("HELO client.test")
                   .Send("250-mx.test\r\n250 HELP\r\n")
                   .ExpectLine("QUIT")
                   .Send("221 bye\r\n")
                   .Close());
  ASSERT_TRUE(mx.Start());
  ClientTCPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, Login(), Password());
  ASSERT_EQ(sock.CreateSocket(mx.spec().c_str(), 25, 0), 0) << sock.error_text << "\n" << dante_.log();
  EXPECT_EQ(sock.proxied, 1);
  char line[512];
  ASSERT_GT(sock.ReadLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "220 mx.test ESMTP");
  EXPECT_GT(sock.SendLine("HELO client.test"), 0);
  std::string reply;
  while (reply.find("250 HELP") == std::string::npos) {
    int n = sock.ReadLine(line, sizeof line);
    ASSERT_GT(n, 0);
    reply += line;
  }
  EXPECT_GT(sock.SendLine("QUIT"), 0);
  ASSERT_GT(sock.ReadLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "221 bye");
  sock.Shutdown();
  ASSERT_TRUE(mx.WaitForFinished(1));
  mx.Stop();
  EXPECT_TRUE(mx.failures().empty()) << mx.failures().front();
}

TEST_P(DanteTest, UdpAssociateCarriesADatagramAndItsAnswer) {
  sim::UdpScriptServer dns([](const std::string& query) { return "answer to " + query; });
  ASSERT_TRUE(dns.Start());
  ClientUDPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, nullptr, Login(), Password());
  uint16_t relay_port = sock.CreateSocket(dns.spec().c_str());
  ASSERT_NE(relay_port, 0) << sock.error_text << "\n" << dante_.log();
  ASSERT_EQ(sock.SetDestination(dns.spec().c_str(), 53), 1);
  ASSERT_GT(sock.Send(9, "the query"), 0);
  ASSERT_TRUE(dns.WaitForDatagrams(1)) << dante_.log();
  EXPECT_EQ(dns.datagrams()[0], "the query");  // the relay took the header off
  pollfd p{sock.datagram.GetHandle(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << dante_.log();
  ASSERT_EQ(sock.IsReadable(), 1);
  char buf[256];
  int n = sock.Receive(sizeof buf, buf);
  ASSERT_EQ(n, 19);
  EXPECT_EQ(std::string(buf, n), "answer to the query");  // and our side took the relay's off
  sock.Shutdown();
}

// The proxy's authentication method names the case.
std::string MethodName(const testing::TestParamInfo<const char*>& p) { return orblib_test::CaseName(p.param); }

INSTANTIATE_TEST_SUITE_P(Methods, DanteTest, testing::Values("none", "username"), MethodName);

class DanteAuthTest : public DanteTest {};

TEST_P(DanteAuthTest, AWrongPasswordGivesCode15) {
  ClientTCPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, kUser, "not-the-password");
  EXPECT_EQ(sock.CreateSocket("127.0.0.1:9", 25, 0), 1);
  EXPECT_EQ(std::string(sock.error_text), Message(525)) << dante_.log();
}

TEST_P(DanteAuthTest, NoLoginWhereOneIsRequiredGivesCode13) {
  ClientTCPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(sock.CreateSocket("127.0.0.1:9", 25, 0), 1);
  EXPECT_EQ(std::string(sock.error_text), Message(523)) << dante_.log();
}

INSTANTIATE_TEST_SUITE_P(Username, DanteAuthTest, testing::Values("username"), MethodName);

}  // namespace
