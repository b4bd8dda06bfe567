/*
 * Drives ClientUDPSock against scripted servers on loopback, over the direct route and through a
 * SOCKS5 relay. The order of calls is Initialize to record the route, CreateSocket to open it,
 * SetDestination to name the server, then Send, IsReadable and Receive, and Shutdown to return to
 * the recorded route. CreateSocket returns a port and SetDestination 1, both 0 on failure with the
 * reason in error_text. Through a proxy, a TCP control connection sets up the association, and
 * datagrams travel to the relay with a 10-byte header that Receive takes off again.
 */
#include "transport/client_udp_sock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "sim/scripted/socks5_script.h"
#include "sim/scripted/tcp_script_server.h"
#include "sim/scripted/udp_script_server.h"
#include "tests/transport/transport_fixture.h"

namespace {

namespace s5 = sim::socks5;
using transport_test::Loopback;
using transport_test::Message;

// Waits (bounded) until the socket's descriptor has something to read.
bool WaitForDatagram(ClientUDPSock& sock, int ms = 5000) {
  // Looks at the descriptor itself, without going through IsReadable, so tests can wait first and
  // then check what IsReadable makes of the same datagram.
  pollfd p{sock.datagram.GetHandle(), POLLIN, 0};
  return poll(&p, 1, ms) == 1;
}

TEST(ClientUDPSock, OutsideStateTwoNothingIsOpen) {
  ClientUDPSock sock;
  EXPECT_EQ(sock.CreateSocket("127.0.0.1"), 0);
  char text[300];
  sock.GetErrorDescription(text);
  EXPECT_STREQ(text, "ClientUDPSock::Stupid!");
  sock.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  EXPECT_STREQ(sock.error_text, "");
  EXPECT_EQ(sock.SetDestination("127.0.0.1", 53), 0);
  EXPECT_STREQ(sock.error_text, "ClientUDPSock::Stupid!");
  // IsReadable answers 1 here so that a caller who loops until something is readable goes on to
  // Receive and sees the 0, instead of waiting for ever.
  EXPECT_EQ(sock.IsReadable(), 1);  // not open: "readable" ...
  char buf[16];
  EXPECT_EQ(sock.Receive(sizeof buf, buf), 0);  // ... and the receive gives nothing
  EXPECT_EQ(sock.Send(3, "abc"), 0);
  sock.Shutdown();  // only in state 2: nothing happens
  EXPECT_EQ(sock.state, ClientUDPSock::kRouteRecorded);
}

TEST(ClientUDPSock, DirectRouteTakesPort1222WhenFree) {
  ClientUDPSock sock;
  sock.Initialize("", 0, nullptr, nullptr, nullptr);
  // On the direct route the result is the local port. 1222 is preferred but may be in use, so
  // another port passes if a probe socket cannot bind 1222 either.
  uint16_t port = sock.CreateSocket("127.0.0.1:53");
  ASSERT_NE(port, 0);
  if (port != 1222) {  // another test program holds 1222 right now
    UDPSock probe;
    ASSERT_EQ(probe.Create(), UDPSock::kOk);
    EXPECT_NE(probe.Bind(1222), UDPSock::kOk);
  }
  EXPECT_EQ(sock.socket_port, port);
  EXPECT_EQ(sock.state, ClientUDPSock::kOpen);
  EXPECT_EQ(sock.proxied, 0);
  EXPECT_STREQ(sock.peer_host, "127.0.0.1");
  // The refused second call returns 0 but leaves the open socket alone, so the Shutdown below
  // still has something to close.
  EXPECT_EQ(sock.CreateSocket("127.0.0.1"), 0);  // already open
  EXPECT_STREQ(sock.error_text, "ClientUDPSock::Stupid!");
  sock.Shutdown();
  EXPECT_EQ(sock.state, ClientUDPSock::kRouteRecorded);
  EXPECT_FALSE(sock.datagram.IsOpen());
}

TEST(ClientUDPSock, DirectQueryAndAnswer) {
  sim::UdpScriptServer dns([](const std::string& q) { return "answer:" + q; });
  ASSERT_TRUE(dns.Start());
  ClientUDPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(sock.CreateSocket(dns.spec().c_str()), 0);
  // Follows CreateSocket because it needs state 2, as the first test shows.
  ASSERT_EQ(sock.SetDestination(dns.spec().c_str(), 53), 1);
  EXPECT_EQ(sock.peer_port, dns.port());  // the port of the spec wins over 53
  EXPECT_EQ(sock.IsReadable(), 0);
  ASSERT_EQ(sock.Send(5, "query"), 5);
  ASSERT_TRUE(WaitForDatagram(sock));
  EXPECT_EQ(sock.IsReadable(), 1);
  char buf[64];
  // "answer:" is 7 bytes and "query" 5, so 12 arrive; Receive adds no terminator, hence the string
  // built with a length.
  ASSERT_EQ(sock.Receive(sizeof buf, buf), 12);
  EXPECT_EQ(std::string(buf, 12), "answer:query");
  EXPECT_EQ(sock.IsReadable(), 0);
  sock.Shutdown();
}

TEST(ClientUDPSock, WithoutAPortInTheSpecTheDefaultPortApplies) {
  ClientUDPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(sock.CreateSocket("127.0.0.1"), 0);
  ASSERT_EQ(sock.SetDestination("127.0.0.1", 53), 1);
  EXPECT_EQ(sock.peer_port, 53);
  // The peer address keeps its port in network order, unlike peer_port.
  EXPECT_EQ(ntohs(sock.datagram.peer.sin_port), 53);
  sock.Shutdown();
}

TEST(ClientUDPSock, DatagramsOfStrangersAreDropped) {
  sim::UdpScriptServer dns([](const std::string&) { return std::string(); });  // silent
  ASSERT_TRUE(dns.Start());
  ClientUDPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  // The port is kept because the datagrams sent to this socket by hand below need it as their
  // target.
  uint16_t port = sock.CreateSocket(dns.spec().c_str());
  ASSERT_NE(port, 0);
  ASSERT_EQ(sock.SetDestination(dns.spec().c_str(), 53), 1);

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = Loopback(1);
  // Never bound by hand, so the system gives it a port of its own, which differs from the
  // server's; that alone makes it a stranger.
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(sendto(stranger, "forged", 6, 0, reinterpret_cast<sockaddr*>(&local), sizeof local), 6);
  // The socket is connected to the server: the kernel drops the datagram.
  EXPECT_FALSE(WaitForDatagram(sock, 50));
  EXPECT_EQ(sock.IsReadable(), 0);
  EXPECT_EQ(sock.datagram.peer.sin_port, htons(dns.port()));  // the peer stays the server

  // The server's own answer still comes through, behind another forgery.
  ASSERT_EQ(sendto(stranger, "forged", 6, 0, reinterpret_cast<sockaddr*>(&local), sizeof local), 6);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(dns.port());
  server.sin_addr.s_addr = Loopback(1);
  dns.Stop();  // free the server's port so that the "server" can answer from it
  // Bound to the server's old address and port, which is what the connected socket accepts
  // datagrams from.
  int fake_server = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(bind(fake_server, reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  ASSERT_EQ(sendto(fake_server, "real", 4, 0, reinterpret_cast<sockaddr*>(&local), sizeof local), 4);
  char buf[16];
  int n = 0;
  // Up to 1000 rounds of at most 10 ms each, so a lost answer fails the test after about 10
  // seconds instead of hanging it.
  for (int i = 0; i < 1000 && !(n = sock.IsReadable()); ++i) WaitForDatagram(sock, 10);
  ASSERT_EQ(n, 1);
  ASSERT_EQ(sock.Receive(sizeof buf, buf), 4);
  EXPECT_EQ(std::string(buf, 4), "real");
  close(stranger);
  close(fake_server);
  sock.Shutdown();
}

TEST(ClientUDPSock, AFailedDestinationClosesTheSocketButKeepsStateTwo) {
  ClientUDPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(sock.CreateSocket("127.0.0.1"), 0);
  // This address equals kNoAddress, so there is no server to connect to, and the descriptor is
  // closed on the way out.
  EXPECT_EQ(sock.SetDestination("255.255.255.255", 53), 0);
  EXPECT_EQ(std::string(sock.error_text), Message(54));
  EXPECT_EQ(sock.state, ClientUDPSock::kOpen);
  EXPECT_FALSE(sock.datagram.IsOpen());
  // Negative, where a Send outside state 2 gives 0: the state still says open, so the call gets as
  // far as the closed descriptor.
  EXPECT_LT(sock.Send(3, "abc"), 0);  // fails at the system level
  // Still needed although the descriptor is gone, since this is what takes the state back to
  // kRouteRecorded.
  sock.Shutdown();
  EXPECT_EQ(sock.state, ClientUDPSock::kRouteRecorded);
}

TEST(ClientUDPSock, AnOversizedDatagramFailsWithoutHarm) {
  sim::UdpScriptServer dns;
  ASSERT_TRUE(dns.Start());
  ClientUDPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(sock.CreateSocket(dns.spec().c_str()), 0);
  ASSERT_EQ(sock.SetDestination(dns.spec().c_str(), 53), 1);
  // Well above 65507 bytes, the most a UDP datagram over IPv4 can carry.
  std::vector<char> huge(100000, 'q');
  EXPECT_LT(sock.Send(static_cast<int>(huge.size()), huge.data()), 0);
  sock.Shutdown();
}

// Shares one scripted proxy and one socket among the proxy tests. StartProxy queues a script and
// starts the server, and Open then runs the full opening sequence. Tests that need a second
// association or a refusal add their own scripts before the server starts.
class ClientUDPSockProxyTest : public testing::Test {
 protected:
  void StartProxy(s5::ProxyOptions options = {}) {
    proxy_.AddScript(s5::ProxyScript(std::move(options)));
    ASSERT_TRUE(proxy_.Start());
  }
  // CreateSocket and SetDestination through the proxy, naming `server`.
  void Open(const std::string& server, const char* external = nullptr) {
    // The external address comes before login and password; null leaves the source of the
    // datagrams unnamed in the request.
    sock_.Initialize(proxy_.spec().c_str(), 0, external, nullptr, nullptr);
    uint16_t port = sock_.CreateSocket(server.c_str());
    ASSERT_NE(port, 0) << sock_.error_text;
    // Through a proxy the returned port is the relay's, not the local one.
    EXPECT_EQ(sock_.proxied, 1);
    EXPECT_EQ(port, sock_.socket_port);
    EXPECT_EQ(sock_.proxy.state, Socks5::kAssociated);
    ASSERT_EQ(sock_.SetDestination(server.c_str(), 53), 1);
  }
  void TearDown() override {
    // Comes before the proxy is stopped, so that the control connection ends from the client's
    // side. After a test that has already called Shutdown it does nothing, since the state is no
    // longer 2.
    sock_.Shutdown();
    proxy_.Stop();
    EXPECT_TRUE(proxy_.failures().empty()) << proxy_.failures().front();
  }

  sim::TcpScriptServer proxy_;
  ClientUDPSock sock_;
};

TEST_F(ClientUDPSockProxyTest, QueriesGoToTheRelayAndAnswersComeBackUnwrapped) {
  sim::UdpScriptServer dns([](const std::string& q) { return "answer:" + q; });
  ASSERT_TRUE(dns.Start());
  StartProxy();
  Open(dns.spec());
  // The datagram socket's peer is the relay even after SetDestination named the DNS server, which
  // now appears in the header of each datagram.
  EXPECT_EQ(ntohs(sock_.datagram.peer.sin_port), sock_.socket_port);  // the relay
  ASSERT_EQ(sock_.Send(5, "query"), 15);  // 10 bytes of header + the query
  ASSERT_TRUE(dns.WaitForDatagrams(1));
  EXPECT_EQ(dns.datagrams()[0], "query");  // the relay took the header off
  ASSERT_TRUE(WaitForDatagram(sock_));
  EXPECT_EQ(sock_.IsReadable(), 1);
  char buf[64];
  ASSERT_EQ(sock_.Receive(sizeof buf, buf), 12);
  EXPECT_EQ(std::string(buf, 12), "answer:query");
  sock_.Shutdown();
  // Unlike ClientTCPSock, whose Shutdown leaves the proxy object in kNotInitialized, this keeps
  // the proxy's parameters for the next CreateSocket.
  EXPECT_EQ(sock_.proxy.state, Socks5::kReady);  // reset, parameters kept
  ASSERT_TRUE(proxy_.WaitForFinished(1));
  // UDP ASSOCIATE named the source of our datagrams as not known yet: the
  // DNS server is named in each datagram's header instead.
  EXPECT_EQ(proxy_.vars(0)["cmd"], "3");
  EXPECT_EQ(proxy_.vars(0)["atyp"], "1");
  EXPECT_EQ(proxy_.vars(0)["host"], "0.0.0.0");
  EXPECT_EQ(proxy_.vars(0)["port"], "0");
  EXPECT_EQ(proxy_.vars(0)["relayed"], "1");
}

TEST_F(ClientUDPSockProxyTest, TheExternalAddressIsNamedWhenGiven) {
  StartProxy();
  Open("127.0.0.1:5353", "127.0.0.77");
  sock_.Shutdown();
  ASSERT_TRUE(proxy_.WaitForFinished(1));
  EXPECT_EQ(proxy_.vars(0)["host"], "127.0.0.77");
  EXPECT_EQ(proxy_.vars(0)["port"], "0");
}

TEST_F(ClientUDPSockProxyTest, RelayedDatagramsOfEveryShape) {
  // The relay answers each datagram with the bytes it carries after "say:".
  s5::ProxyOptions options;
  // Returns the bytes behind the mark unchanged, so a test can make the relay send something that
  // is no proper header.
  options.relay.answer = [](const std::string& d) {
    size_t at = d.find("say:");
    return at == std::string::npos ? std::string() : d.substr(at + 4);
  };
  StartProxy(options);
  Open("127.0.0.1:5353");
  std::string header = s5::UdpHeader(Loopback(1), 5353);
  struct Shape {
    std::string relayed;
    int size;
    std::string expected;
  };
  // The last shape is written as two literals because the b and a of "bare" are hex digits and
  // would otherwise be read as part of the \x01 escape. Its first byte is 1 where a header has a
  // reserved 0, so nothing is taken off, and a size of 4 leaves that byte and "bar".
  std::vector<Shape> shapes = {
      {header + "0123456789", 64, "0123456789"},  // 20 bytes, ATYP 01: 10 of data
      {header, 64, ""},                           // 10 bytes: nothing
      {std::string(6, '\0'), 64, ""},             // shorter than any header
      {"\x01" "bare data", 4, "\x01" "bar"},         // not a header: passed on whole, cut
  };
  for (const Shape& s : shapes) {
    std::string say = "say:" + s.relayed;
    ASSERT_GT(sock_.Send(static_cast<int>(say.size()), say.data()), 0);
    ASSERT_TRUE(WaitForDatagram(sock_));
    // The 8 spare bytes hold '#', and the one at index s.size must survive: with a size of 4,
    // buf[4] shows whether Receive wrote past its limit.
    std::vector<char> buf(s.size + 8, '#');
    int n = sock_.Receive(s.size, buf.data());
    EXPECT_EQ(std::string(buf.data(), n > 0 ? n : 0), s.expected);
    EXPECT_EQ(buf[s.size], '#');
  }
  // A datagram too big for UDP fails at the send, nothing more.
  std::vector<char> huge(100000, 'q');
  EXPECT_LE(sock_.Send(static_cast<int>(huge.size()), huge.data()), 0);
}

TEST_F(ClientUDPSockProxyTest, ShutdownAndReopenThroughTheSameProxy) {
  // Queued before StartProxy starts the server, as each connection uses up one script and the
  // reopening makes a second one.
  proxy_.AddScript(s5::ProxyScript());  // a second association
  StartProxy();
  Open("127.0.0.1:5353");
  sock_.Shutdown();
  // No Initialize in between: the recorded route and the proxy's kept parameters are enough to
  // associate again.
  ASSERT_NE(sock_.CreateSocket("127.0.0.1:5353"), 0) << sock_.error_text;
  EXPECT_TRUE(proxy_.WaitForConnections(2));
}

TEST_F(ClientUDPSockProxyTest, ANewRouteTakesEffectAfterAnAssociation) {
  // One object used for the whole life of the library (the reverse lookup's)
  // must follow changed proxy settings: after an association and its
  // shutdown, the route recorded next is the one opened.
  StartProxy();
  Open("127.0.0.1:5353");
  sock_.Shutdown();
  sim::TcpScriptServer other;
  s5::ProxyOptions login;
  login.login = "new";
  login.password = "pw";
  other.AddScript(s5::ProxyScript(login));
  ASSERT_TRUE(other.Start());
  // The proxy object still holds the first proxy's parameters after Shutdown, so the new ones have
  // to replace them here.
  sock_.Initialize(other.spec().c_str(), 0, nullptr, "new", "pw");
  ASSERT_NE(sock_.CreateSocket("127.0.0.1:5353"), 0) << sock_.error_text;
  EXPECT_TRUE(other.WaitForConnections(1));
  // Still the one connection from Open, so the reopening did not go to the old proxy.
  EXPECT_EQ(proxy_.connections(), 1);
  sock_.Shutdown();
  ASSERT_TRUE(other.WaitForFinished(1));
  EXPECT_EQ(other.vars(0)["login"], "new");
  other.Stop();
  EXPECT_TRUE(other.failures().empty());
}

TEST_F(ClientUDPSockProxyTest, ARefusedAssociationBecomesTheErrorText) {
  // Accepts the client without login, then answers the association request with code 2, which in
  // SOCKS5 means not allowed by the rules.
  proxy_.AddScript(sim::Script()
                       .Expect(s5::Greeting(false))
                       .Send(s5::MethodReply(0))
                       .Then(s5::ReadRequest())
                       .Send(s5::Reply(2)));
  ASSERT_TRUE(proxy_.Start());
  sock_.Initialize(proxy_.spec().c_str(), 0, nullptr, nullptr, nullptr);
  EXPECT_EQ(sock_.CreateSocket("127.0.0.1"), 0);
  EXPECT_EQ(std::string(sock_.error_text), Message(512));
  EXPECT_EQ(sock_.state, ClientUDPSock::kRouteRecorded);
  // A failed association resets the proxy object completely, while a Shutdown after a successful
  // one leaves it in kReady.
  EXPECT_EQ(sock_.proxy.state, Socks5::kNotInitialized);
  EXPECT_FALSE(sock_.datagram.IsOpen());
}

TEST_F(ClientUDPSockProxyTest, ARelayOfAllZerosMeansTheProxysAddress) {
  proxy_.AddScript(sim::Script()
                       .Expect(s5::Greeting(false))
                       .Send(s5::MethodReply(0))
                       .Then(s5::ReadRequest())
                       .Send(s5::Reply(0, 0, 40001))
                       .Silent());
  ASSERT_TRUE(proxy_.Start());
  sock_.Initialize(proxy_.spec().c_str(), 0, nullptr, nullptr, nullptr);
  // The relay's port comes back as given in the reply. No datagram is sent, so nothing has to
  // listen on it.
  EXPECT_EQ(sock_.CreateSocket("127.0.0.1"), 40001);
  EXPECT_EQ(sock_.datagram.peer.sin_addr.s_addr, Loopback(1));
  EXPECT_EQ(ntohs(sock_.datagram.peer.sin_port), 40001);
}

}  // namespace
