/*
 * Drives ClientTCPSock against scripted servers on loopback, first over the direct route and then
 * through a SOCKS5 proxy. Initialize records a route, CreateSocket connects along it, and Shutdown
 * goes back to the recorded route, ready for another CreateSocket. CreateSocket returns 0 for
 * success and 1 for failure, with the reason left in error_text. The scripted servers collect
 * departures from their script in failures(), which the dialogue tests check at the end.
 */
#include "transport/client_tcp_sock.h"

#include <gtest/gtest.h>

#include <string>

#include "sim/scripted/socks5_script.h"
#include "sim/scripted/tcp_script_server.h"
#include "tests/transport/transport_fixture.h"

namespace {

namespace s5 = sim::socks5;
using transport_test::ClosedPort;
using transport_test::Message;

TEST(ClientTCPSock, CreateSocketBeforeInitializeOrWhileConnectedIsStupid) {
  sim::TcpScriptServer server;
  server.AddScript(sim::Script().Send("220 ready\r\n").Silent());
  ASSERT_TRUE(server.Start());

  ClientTCPSock sock;
  // No route is recorded yet, so the call is refused although the server is up and listening.
  EXPECT_EQ(sock.CreateSocket(server.spec().c_str(), 25, 0), 1);
  char text[300];
  sock.GetErrorDescription(0, text);
  EXPECT_STREQ(text, "ClientTCPSock::Stupid!");

  sock.Initialize(nullptr, 0, nullptr, nullptr);
  EXPECT_EQ(sock.state, ClientTCPSock::kRouteRecorded);
  EXPECT_STREQ(sock.error_text, "");
  ASSERT_EQ(sock.CreateSocket(server.spec().c_str(), 25, 0), 0);
  EXPECT_EQ(sock.state, ClientTCPSock::kConnected);
  EXPECT_EQ(sock.proxied, 0);
  EXPECT_STREQ(sock.host, "127.0.0.1");
  EXPECT_NE(sock.GetSocket(), kInvalidSocket);
  EXPECT_EQ(sock.CreateSocket(server.spec().c_str(), 25, 0), 1);
  EXPECT_STREQ(sock.error_text, "ClientTCPSock::Stupid!");

  // Initialize while connected changes nothing.
  sock.Initialize("127.0.0.9", 1080, "u", "p");
  // Had the second Initialize been accepted, its proxy host would have set use_proxy to 1.
  EXPECT_EQ(sock.use_proxy, 0);
  EXPECT_EQ(sock.state, ClientTCPSock::kConnected);
  char line[64];
  // The count leaves out the line end: "220 ready" is 9 characters, and the CR LF is taken off.
  EXPECT_EQ(sock.ReadLine(line, sizeof line), 9);
  EXPECT_STREQ(line, "220 ready");

  sock.Shutdown();
  EXPECT_EQ(sock.state, ClientTCPSock::kRouteRecorded);
  EXPECT_EQ(sock.GetSocket(), kInvalidSocket);
  // After Shutdown both line calls return 0 instead of using a closed descriptor.
  EXPECT_EQ(sock.ReadLine(line, sizeof line), 0);
  EXPECT_EQ(sock.SendLine("QUIT"), 0);
  server.Stop();
}

TEST(ClientTCPSock, ARefusedConnectionGivesMessage45) {
  ClientTCPSock sock;
  sock.Initialize("", 0, nullptr, nullptr);  // an empty proxy host is the direct route
  std::string spec = "127.0.0.1:" + std::to_string(ClosedPort());
  EXPECT_EQ(sock.CreateSocket(spec.c_str(), 25, 0), 1);
  EXPECT_EQ(sock.state, ClientTCPSock::kRouteRecorded);
  // A failed connect must not leave the descriptor open; the object stays usable, as the second
  // CreateSocket below shows.
  EXPECT_FALSE(sock.direct.IsOpen());
  char text[300];
  sock.GetErrorDescription(7, text);
  EXPECT_STREQ(text, "Can't connect to host (TCP)");
  EXPECT_EQ(std::string(text), Message(45));

  // This address has the same value as kNoAddress, so the attempt fails for want of a host and
  // gets message 44, not the 45 of a refused connection.
  EXPECT_EQ(sock.CreateSocket("255.255.255.255", 25, 0), 1);
  sock.GetErrorDescription(7, text);
  EXPECT_EQ(std::string(text), Message(44));
}

TEST(ClientTCPSock, AnEmptyErrorTextGivesTheFallbackWithTheCode) {
  ClientTCPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr);
  char text[300];
  // The code passed in appears in the text just because error_text is empty after Initialize; with
  // an error recorded, that text is given and the code plays no part.
  sock.GetErrorDescription(42, text);
  EXPECT_STREQ(text, "CLIENT TCP SOCK - VOID ERROR DESCRIPTION FOR CODE 42");
  sock.GetErrorDescription(-1, text);
  EXPECT_STREQ(text, "CLIENT TCP SOCK - VOID ERROR DESCRIPTION FOR CODE -1");
}

TEST(ClientTCPSock, ThePortOfTheSpecWinsOverTheDefaultAndTheOverrideOverBoth) {
  sim::TcpScriptServer server;
  server.AddScript(sim::Script().Send("220 a\r\n").Silent());
  ASSERT_TRUE(server.Start());
  ClientTCPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr);
  // Three connects, each with a different source of the right port: here the spec against a closed
  // default, next the override against a closed port in the spec, last the default with no port in
  // the spec and an override of 0, which means none. Three connections at the server prove that
  // each choice was the right one.
  ASSERT_EQ(sock.CreateSocket(server.spec().c_str(), ClosedPort(), 0), 0);
  sock.Shutdown();
  std::string wrong_port = "127.0.0.1:" + std::to_string(ClosedPort());
  ASSERT_EQ(sock.CreateSocket(wrong_port.c_str(), 25, server.port()), 0);
  sock.Shutdown();
  ASSERT_EQ(sock.CreateSocket("127.0.0.1", server.port(), 0), 0);
  EXPECT_TRUE(server.WaitForConnections(3));
  server.Stop();
}

TEST(ClientTCPSock, OneObjectServesRelayAfterRelay) {
  sim::TcpScriptServer first, second;
  first.AddScript(sim::Script().Send("220 first\r\n").ExpectLine("QUIT").Close());
  second.AddScript(sim::Script().Send("220 second\r\n").ExpectLine("QUIT").Close());
  ASSERT_TRUE(first.Start());
  ASSERT_TRUE(second.Start());
  ClientTCPSock sock;
  char line[64];
  for (auto* server : {&first, &second}) {
    // Has to come before Initialize, which is ignored while connected: on the second pass the
    // object still holds the first relay's connection. On the first pass it runs on an object that
    // was never initialized.
    sock.Shutdown();
    sock.Initialize(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(sock.CreateSocket(server->spec().c_str(), 25, 0), 0);
    ASSERT_GT(sock.ReadLine(line, sizeof line), 0);
    // SendLine adds CR LF and counts it: 4 characters + 2 = 6.
    EXPECT_EQ(sock.SendLine("QUIT"), 6);
  }
  EXPECT_STREQ(line, "220 second");
  sock.Shutdown();
  EXPECT_TRUE(first.WaitForFinished(1));
  EXPECT_TRUE(second.WaitForFinished(1));
  first.Stop();
  second.Stop();
  EXPECT_TRUE(first.failures().empty());
  EXPECT_TRUE(second.failures().empty());
}

TEST(ClientTCPSockProxy, ALineDialogueRunsThroughTheTunnel) {
  sim::TcpScriptServer mx;
  mx.AddScript(sim::Script().Send("220 mx ready\r\n").ExpectLine("HELO me").Send("250 ok\r\n").ExpectLine("QUIT").Close());
  ASSERT_TRUE(mx.Start());
  sim::TcpScriptServer proxy;
  proxy.AddScript(s5::ProxyScript({.login = "user", .password = "secret", .relay = {}}));
  ASSERT_TRUE(proxy.Start());

  ClientTCPSock sock;
  // The proxy's port is part of its spec, so the port argument can be 0.
  sock.Initialize(proxy.spec().c_str(), 0, "user", "secret");
  EXPECT_EQ(sock.use_proxy, 1);
  ASSERT_EQ(sock.CreateSocket(mx.spec().c_str(), 25, 0), 0) << sock.error_text;
  EXPECT_EQ(sock.proxied, 1);
  // The line calls go through the active stream, which after a proxied connect is the proxy's own;
  // GetSocket follows it to the same descriptor.
  EXPECT_EQ(sock.active.load(), sock.proxy.GetStream());
  EXPECT_EQ(sock.GetSocket(), sock.proxy.GetStream()->GetHandle());
  char line[128];
  ASSERT_EQ(sock.ReadLine(line, sizeof line), 12);
  EXPECT_STREQ(line, "220 mx ready");
  EXPECT_EQ(sock.SendLine("HELO me"), 9);
  ASSERT_EQ(sock.ReadLine(line, sizeof line), 6);
  EXPECT_EQ(sock.SendLine("QUIT"), 6);
  EXPECT_EQ(sock.ReadLine(line, sizeof line), 0);  // the server closed
  sock.Shutdown();
  // Shutdown takes the proxy object back to its first state, so a later connect sets it up from
  // the recorded route again.
  EXPECT_EQ(sock.proxy.state, Socks5::kNotInitialized);
  EXPECT_TRUE(mx.WaitForFinished(1));
  EXPECT_TRUE(mx.failures().empty()) << mx.failures().front();
  proxy.Stop();
  EXPECT_EQ(proxy.vars(0)["login"], "user");
  EXPECT_EQ(proxy.vars(0)["host"], "127.0.0.1");
  EXPECT_EQ(proxy.vars(0)["port"], std::to_string(mx.port()));
  mx.Stop();
}

TEST(ClientTCPSockProxy, AProxyFailureBecomesTheErrorText) {
  sim::TcpScriptServer proxy;
  // One script for each of the first two attempts. The first accepts a client without login and
  // then refuses the connect request with code 5; the second picks method 2, user name and
  // password, and turns the login down.
  proxy.AddScript(sim::Script().Expect(s5::Greeting(false)).Send(s5::MethodReply(0)).Then(s5::ReadRequest()).Send(s5::Reply(5)));
  proxy.AddScript(sim::Script().Expect(s5::Greeting(true)).Send(s5::MethodReply(2)).Then(s5::ReadAuth()).Send(s5::AuthReply(1)));
  ASSERT_TRUE(proxy.Start());
  ClientTCPSock sock;
  sock.Initialize(proxy.spec().c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(sock.CreateSocket("127.0.0.1", 25, 0), 1);
  EXPECT_EQ(sock.state, ClientTCPSock::kRouteRecorded);
  EXPECT_EQ(sock.proxy.state, Socks5::kNotInitialized);  // closed: the next try records anew
  EXPECT_STREQ(sock.error_text, "Connection refused (Socks5)");

  // Allowed without a Shutdown, because the failed connect left the object in kRouteRecorded.
  sock.Initialize(proxy.spec().c_str(), 0, "user", "wrong");
  EXPECT_EQ(sock.CreateSocket("127.0.0.1", 25, 0), 1);
  EXPECT_EQ(std::string(sock.error_text), Message(525));

  // A login without a password is no login.
  sock.Initialize(proxy.spec().c_str(), 0, "user", nullptr);
  EXPECT_STREQ(sock.login, "");

  std::string no_proxy = "127.0.0.1:" + std::to_string(ClosedPort());
  // Nothing listens at the proxy's port, so the failure comes before any SOCKS5 exchange and has a
  // message of its own.
  sock.Initialize(no_proxy.c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(sock.CreateSocket("127.0.0.1", 25, 0), 1);
  EXPECT_EQ(std::string(sock.error_text), Message(521));
  proxy.Stop();
}

}  // namespace
