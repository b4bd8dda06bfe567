/*
 * Exercises the UDP socket class on loopback: creating, binding a local port, choosing a peer,
 * exchanging datagrams and turning codes into text. The socket keeps its current peer in a public
 * field, which SetDestination and Open fill, ReceiveFrom may replace and SendTo uses. The exchange
 * tests run a scripted echo server and, in one case, a plain system socket as an unexpected
 * sender.
 */
#include "transport/udp_sock.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "sim/scripted/udp_script_server.h"
#include "tests/transport/transport_fixture.h"
#include "transport/address.h"

namespace {

using transport_test::Loopback;
using transport_test::Message;

// True when nobody else holds UDP `port` on all addresses right now.
bool PortIsFree(uint16_t port) {
  UDPSock probe;
  // A socket that can't be created counts as "not free". The answer holds just for the moment, as
  // the probe gives the port up again.
  if (probe.Create() != UDPSock::kOk) return false;
  bool free = probe.Bind(port) == UDPSock::kOk;
  probe.Close();
  return free;
}

TEST(UDPSock, CreateTwiceGivesCode3) {
  UDPSock sock;
  EXPECT_EQ(sock.Create(), UDPSock::kOk);
  int handle = sock.GetHandle();
  EXPECT_EQ(sock.Create(), UDPSock::kAlreadyCreated);
  EXPECT_EQ(sock.GetHandle(), handle);
  sock.Close();
  EXPECT_FALSE(sock.IsOpen());
}

TEST(UDPSock, BindLocalPortTakes1222WhenFree) {
  UDPSock sock;
  uint16_t port = sock.BindLocalPort(1222);
  ASSERT_NE(port, 0);
  // Another test program may hold 1222 at this moment; then a random port.
  if (port != 1222) {
    EXPECT_FALSE(PortIsFree(1222));
    // The fallback port lies between 200 and 32967, and 0 is kept for failure.
    EXPECT_GE(port, 200);
    EXPECT_LE(port, 32767 + 200);
  }
  EXPECT_EQ(sock.last_error, UDPSock::kOk);
  sock.Close();
}

TEST(UDPSock, BindLocalPortSearchesWhenTheStartPortIsTaken) {
  UDPSock holder;
  // The holder may itself have been moved off 1222, so the second search starts from the port it
  // really got. A refused start port leaves no trace in last_error once the search succeeds.
  uint16_t held = holder.BindLocalPort(1222);
  ASSERT_NE(held, 0);
  UDPSock sock;
  uint16_t port = sock.BindLocalPort(held);
  EXPECT_NE(port, held);
  EXPECT_GE(port, 200);
  EXPECT_LE(port, 32767 + 200);
  EXPECT_EQ(sock.last_error, UDPSock::kOk);
  sock.Close();
  holder.Close();
}

TEST(UDPSock, BindLocalPortOnAnOpenSocketFailsWithCode3) {
  UDPSock sock;
  ASSERT_EQ(sock.Create(), UDPSock::kOk);
  EXPECT_EQ(sock.BindLocalPort(0), 0);
  EXPECT_EQ(sock.last_error, UDPSock::kAlreadyCreated);
  sock.Close();
}

TEST(UDPSock, SetDestinationAndOpen) {
  UDPSock sock;
  ASSERT_EQ(sock.Create(), UDPSock::kOk);
  // Here a port in the text beats the argument: 5353 is used, not 53. Without one, as in the next
  // call, the argument applies.
  EXPECT_EQ(sock.SetDestination("127.0.0.3:5353", 53), UDPSock::kOk);
  EXPECT_EQ(sock.peer.sin_addr.s_addr, Loopback(3));
  EXPECT_EQ(ntohs(sock.peer.sin_port), 5353);
  EXPECT_EQ(sock.SetDestination("127.0.0.4", 53), UDPSock::kOk);
  EXPECT_EQ(ntohs(sock.peer.sin_port), 53);
  EXPECT_EQ(sock.SetDestination("255.255.255.255", 53), UDPSock::kHostNotFound);
  EXPECT_FALSE(sock.IsOpen());  // a failed destination closes the socket

  UDPSock opened;
  // Open ranks the ports the other way round from SetDestination: 1053 replaces the 9999 in the
  // text.
  EXPECT_EQ(opened.Open("127.0.0.5:9999", 1053), UDPSock::kOk);  // the given port wins
  EXPECT_EQ(ntohs(opened.peer.sin_port), 1053);
  EXPECT_EQ(opened.Open("127.0.0.5", 1053), UDPSock::kAlreadyCreated);
  // Without this Close the next Open would stop at kAlreadyCreated and not reach the host lookup.
  opened.Close();
  EXPECT_EQ(opened.Open("", 1053), UDPSock::kHostNotFound);
  EXPECT_FALSE(opened.IsOpen());
}

TEST(UDPSock, ASenderOtherThanThePeerBecomesThePeer) {
  sim::UdpScriptServer dns;  // the configured peer: echoes
  ASSERT_TRUE(dns.Start());
  UDPSock sock;
  // The socket is bound before anything is sent, so that the stranger has a port to aim at.
  ASSERT_NE(sock.BindLocalPort(0), 0);
  ASSERT_EQ(sock.SetDestination(dns.spec().c_str(), 53), UDPSock::kOk);

  // A stranger sends to our local port.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(sock.GetHandle(), reinterpret_cast<sockaddr*>(&local), &len);
  local.sin_addr.s_addr = Loopback(1);
  int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = Loopback(1);
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  len = sizeof from;
  getsockname(stranger, reinterpret_cast<sockaddr*>(&from), &len);
  ASSERT_EQ(sendto(stranger, "x", 1, 0, reinterpret_cast<sockaddr*>(&local), sizeof local), 1);

  char buf[16];
  // Receiving stores the sender in peer, replacing the echo server set above. If it did not,
  // "back" would go to that server and the recv below would block.
  ASSERT_EQ(sock.ReceiveFrom(sizeof buf, buf), 1);
  EXPECT_EQ(sock.peer.sin_port, from.sin_port);
  ASSERT_EQ(sock.SendTo(4, "back"), 4);  // goes to the stranger now
  char got[16] = {};
  EXPECT_EQ(recv(stranger, got, sizeof got, 0), 4);
  EXPECT_STREQ(got, "back");
  close(stranger);
  sock.Close();
}

TEST(UDPSock, IsReadableReportsAWaitingDatagramWithoutWaiting) {
  sim::UdpScriptServer echo;
  ASSERT_TRUE(echo.Start());
  UDPSock sock;
  ASSERT_EQ(sock.Open(echo.spec().c_str(), echo.port()), UDPSock::kOk);
  ASSERT_EQ(sock.SendTo(4, "ping"), 4);  // the first send picks the local port
  ASSERT_TRUE(echo.WaitForDatagrams(1));
  // IsReadable doesn't wait, so poll first gives the echo up to 5 seconds to arrive. After the
  // datagram is taken the queue is empty and the answer is 0.
  pollfd wait{sock.GetHandle(), POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 5000), 1);  // the echo is there
  EXPECT_EQ(sock.IsReadable(), 1);
  char buf[16];
  EXPECT_EQ(sock.ReceiveFrom(sizeof buf, buf), 4);
  EXPECT_EQ(sock.IsReadable(), 0);
  sock.Close();
  EXPECT_EQ(sock.IsReadable(), 0);  // closed: not readable
}

TEST(UDPSockErrorText, CodesOneToFiveAreCatalogueMessages) {
  UDPSock sock;
  char buf[300];
  for (int code = 1; code <= 5; ++code) {
    EXPECT_EQ(std::string(sock.GetErrorText(code, buf, sizeof buf)), Message(50 + code));
  }
  EXPECT_STREQ(sock.GetErrorText(4, buf, sizeof buf), "Host not found or network unreachable (UDP)");
  // Codes 6 and 7 have messages on the TCP side but fall outside the range 1 to 5 here.
  for (int code : {0, 6, 7, -3}) EXPECT_STREQ(sock.GetErrorText(code, buf, sizeof buf), "UDPSock::Stupid!");
}

}  // namespace
