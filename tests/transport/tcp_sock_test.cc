/*
 * Drives the TCP socket class against a scripted loopback server and checks return codes, byte
 * counts and buffer contents. The fixture pairs one server with one socket: a test supplies the
 * script, the socket plays the client, and teardown reports where the dialogue left the script.
 * Failed connects and error texts are tested on a bare socket, since they need no server.
 */
#include "transport/tcp_sock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/globals.h"
#include "sim/scripted/tcp_script_server.h"
#include "tests/transport/transport_fixture.h"

namespace {

using transport_test::ClosedPort;
using transport_test::Message;

class TCPSockTest : public testing::Test {
 protected:
  // Starts a server that runs `script` and connects to it.
  void ConnectTo(sim::Script script) {
    // The script is queued before Start, and spec() is read after it, once the server has its
    // port. Default port 1 is a decoy: a successful connect shows that the port in the text was
    // used.
    server_.AddScript(std::move(script));
    ASSERT_TRUE(server_.Start());
    ASSERT_EQ(sock_.Connect(server_.spec().c_str(), 1), TCPSock::kOk);
  }
  void TearDown() override {
    // The client closes first, then the server stops, so the failures are read when the dialogue
    // is over. front() runs just when the check fails, so an empty list is not touched.
    sock_.Close();
    server_.Stop();
    EXPECT_TRUE(server_.failures().empty()) << server_.failures().front();
  }

  sim::TcpScriptServer server_;
  TCPSock sock_;
};

TEST_F(TCPSockTest, ConnectUsesThePortOfTheSpecAndRefusesASecondOpen) {
  ConnectTo(sim::Script().ExpectLine("ping").Send("pong\r\n"));
  EXPECT_TRUE(sock_.IsOpen());
  int handle = sock_.GetHandle();
  EXPECT_EQ(sock_.Connect(server_.spec().c_str(), 1), TCPSock::kAlreadyCreated);
  EXPECT_EQ(sock_.GetHandle(), handle);  // the open connection is left alone
  EXPECT_EQ(sock_.SendLine("ping"), 6);
  char buf[64];
  EXPECT_EQ(sock_.ReadLine(buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "pong");
}

TEST_F(TCPSockTest, ConnectWithTheDefaultPort) {
  server_.AddScript(sim::Script().Send("hi\r\n"));
  ASSERT_TRUE(server_.Start());
  ASSERT_EQ(sock_.Connect("127.0.0.1", server_.port()), TCPSock::kOk);
  char buf[64];
  EXPECT_EQ(sock_.ReadLine(buf, sizeof buf), 2);
}

TEST(TCPSockConnect, FailuresCloseTheSocket) {
  TCPSock sock;
  std::string refused = "127.0.0.1:" + std::to_string(ClosedPort());
  // One socket serves the three attempts: if a failed connect left it open, the next would give
  // kAlreadyCreated instead.
  EXPECT_EQ(sock.Connect(refused.c_str(), 25), TCPSock::kCantConnect);
  EXPECT_FALSE(sock.IsOpen());
  EXPECT_EQ(sock.Connect("255.255.255.255:25", 25), TCPSock::kHostNotFound);
  EXPECT_FALSE(sock.IsOpen());
  EXPECT_EQ(sock.Connect("", 25), TCPSock::kHostNotFound);
  EXPECT_FALSE(sock.IsOpen());
  char buf[16];
  // On a closed socket the raw calls return a negative number, while the line calls return 0.
  EXPECT_LT(sock.Receive(sizeof buf, buf), 0);
  EXPECT_LT(sock.Send(3, "abc"), 0);
  EXPECT_EQ(sock.ReadLine(buf, sizeof buf), 0);
  EXPECT_EQ(sock.SendLine("x"), 0);
}

TEST_F(TCPSockTest, ReadLineKeepsLinesOfOneReceiveTogether) {
  ConnectTo(sim::Script().Send("250-first\r\n250 second\r\n").Silent());
  char buf[512];
  // 9 characters and CR LF, then 10 characters, make 21: just the CR LF at the very end is
  // removed.
  EXPECT_EQ(sock_.ReadLine(buf, sizeof buf), 21);
  EXPECT_STREQ(buf, "250-first\r\n250 second");
}

TEST_F(TCPSockTest, ReadLineReturnsALongLineInPiecesOfSizeLessThree) {
  ConnectTo(sim::Script().Send(std::string(30, 'a') + "\r\n").Silent());
  char buf[20];
  std::memset(buf, 0x55, sizeof buf);
  for (int piece = 0; piece < 4; ++piece) {
    // Size 10 yields 7 characters a call, so four calls take 28 of the 30 and leave 2 for the
    // last. The remaining 3 bytes are zeroed; the 0x55 fill exposes a write beyond them.
    ASSERT_EQ(sock_.ReadLine(buf, 10), 7) << piece;
    EXPECT_EQ(std::string(buf), std::string(7, 'a'));
    for (int i = 7; i < 10; ++i) EXPECT_EQ(buf[i], 0) << i;
    for (int i = 10; i < 20; ++i) EXPECT_EQ(buf[i], 0x55) << "written past size at " << i;
  }
  EXPECT_EQ(sock_.ReadLine(buf, 10), 2);
  EXPECT_STREQ(buf, "aa");
}

TEST_F(TCPSockTest, ReadLineWithATinyBufferTakesNothing) {
  ConnectTo(sim::Script().Send("hello\n").Silent());
  char buf[64];
  std::memset(buf, 0x55, sizeof buf);
  // Size 3 less three leaves no room for text: the buffer gets a terminator and the line stays
  // queued.
  EXPECT_EQ(sock_.ReadLine(buf, 3), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[3], 0x55);
  EXPECT_EQ(sock_.ReadLine(buf, 0), 0);
  EXPECT_EQ(sock_.ReadLine(buf, sizeof buf), 5);  // the data is still there; a bare LF ends a line
  EXPECT_STREQ(buf, "hello");
}

TEST_F(TCPSockTest, ReadLineReturnsWhatCameBeforeTheClose) {
  ConnectTo(sim::Script().Send("partial\r").Close());
  char buf[64];
  EXPECT_EQ(sock_.ReadLine(buf, sizeof buf), 8);  // no LF: nothing is cut
  EXPECT_STREQ(buf, "partial\r");
  EXPECT_EQ(sock_.ReadLine(buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(TCPSockTest, SendLineJoinsTextAndCrLfUpTo500Bytes) {
  std::string short_text(497, 's');
  std::string long_text(498, 'l');
  std::string huge_text(5000, 'h');
  ConnectTo(sim::Script()
                .Expect(short_text + "\r\n")
                .Expect(long_text + "\r\n")
                .Expect(huge_text + "\r\n")
                .ExpectLine("")
                .Send("ok\r\n")
                .Silent());
  // The CR LF counts in the result: 497 characters give 499 bytes, 498 give exactly 500, and 5000
  // go well past it.
  EXPECT_EQ(sock_.SendLine(short_text.c_str()), 499);
  EXPECT_EQ(sock_.SendLine(long_text.c_str()), 500);
  EXPECT_EQ(sock_.SendLine(huge_text.c_str()), 5002);
  EXPECT_EQ(sock_.SendLine(""), 2);
  char buf[16];
  EXPECT_EQ(sock_.ReadLine(buf, sizeof buf), 2);  // the server saw all of it
}

TEST_F(TCPSockTest, ReceiveGivesZeroWhenThePeerCloses) {
  ConnectTo(sim::Script().Close());
  char buf[16];
  EXPECT_EQ(sock_.Receive(sizeof buf, buf), 0);
}

TEST(TCPSockErrorText, CodesOneToSevenAreCatalogueMessages) {
  TCPSock sock;
  char buf[300];
  for (int code = 1; code <= 7; ++code) {
    // Code n is message 40 + n, so code 5 reads message 45.
    EXPECT_EQ(std::string(sock.GetErrorText(code, buf, sizeof buf)), Message(40 + code));
  }
  EXPECT_STREQ(sock.GetErrorText(5, buf, sizeof buf), "Can't connect to host (TCP)");
  for (int code : {0, 8, -1, 40}) EXPECT_STREQ(sock.GetErrorText(code, buf, sizeof buf), "TCPSock::Stupid!");
  char small[8];
  EXPECT_STREQ(sock.GetErrorText(99, small, sizeof small), "TCPSock");
  EXPECT_STREQ(sock.GetErrorText(5, small, sizeof small), "Can't c");
}

TEST(TCPSockErrorText, WithoutALibraryControlTheBufferIsLeftAsItWas) {
  // The control is a global, so it is put back before the check for the sake of later tests.
  CLibControl* saved = currentControl;
  currentControl = nullptr;
  TCPSock sock;
  char buf[32] = "untouched";
  sock.GetErrorText(4, buf, sizeof buf);
  currentControl = saved;
  EXPECT_STREQ(buf, "untouched");
}

}  // namespace
