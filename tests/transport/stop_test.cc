// A blocked call of the owner thread returns at once when another thread
// stops the socket, and a descriptor is never closed under a call in progress.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "sim/scripted/socks5_script.h"
#include "sim/scripted/tcp_script_server.h"
#include "tests/transport/transport_fixture.h"
#include "transport/client_tcp_sock.h"
#include "transport/client_udp_sock.h"
#include "transport/socket_guard.h"
#include "transport/tcp_sock.h"
#include "transport/udp_sock.h"

namespace {

namespace s5 = sim::socks5;
using transport_test::Finishes;
using transport_test::Message;

// Waits (up to 5 s) until thread `tid` sleeps inside a system call.
bool WaitUntilBlocked(pid_t tid) {
  std::string base = "/proc/self/task/" + std::to_string(tid);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat(base + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close_paren = line.rfind(')');
    bool sleeping = close_paren != std::string::npos && close_paren + 2 < line.size() &&
                    line[close_paren + 2] == 'S';
    // The system call it sleeps in, where the kernel shows it; else the
    // sleeping state alone.
    std::ifstream sc(base + "/syscall");
    std::string first;
    bool in_call = !(sc >> first) || first != "running";
    if (sleeping && in_call) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Runs `call` on a worker thread; once the worker is blocked, `stop` runs on
// this thread. The call must then return within 5 s.
template <typename Call, typename Stop>
auto StopWhileBlocked(Call call, Stop stop) {
  std::promise<pid_t> tid;
  auto tid_future = tid.get_future();
  auto result = std::async(std::launch::async, [&tid, call]() mutable {
    tid.set_value(ThisThread());
    return call();
  });
  EXPECT_TRUE(WaitUntilBlocked(tid_future.get())) << "the worker never blocked";
  stop();
  EXPECT_TRUE(Finishes(result)) << "the blocked call did not return";
  return result.get();
}

TEST(SocketGuard, ACloseDuringACallLeavesTheDescriptorToTheCaller) {
  SocketGuard guard;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_TRUE(guard.Adopt(fd));
  EXPECT_FALSE(guard.Adopt(fd));
  ASSERT_EQ(guard.Begin(), fd);  // a call in progress
  std::thread([&] { guard.Close(SHUT_RD); }).join();
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closed under a call in progress";
  EXPECT_EQ(guard.Get(), -1);    // no new call can start
  EXPECT_EQ(guard.Begin(), -1);
  guard.End();                   // the last call ends: now it is closed
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(guard.Get(), -1);
  int fd2 = socket(AF_INET, SOCK_DGRAM, 0);
  EXPECT_TRUE(guard.Adopt(fd2));  // reusable afterwards
  guard.Close(SHUT_RD);
  EXPECT_EQ(fcntl(fd2, F_GETFD), -1);  // idle: closed at once
}

TEST(StopFromAnotherThread, ABlockedReadLineReturns) {
  sim::TcpScriptServer server;
  server.AddScript(sim::Script().Silent());
  ASSERT_TRUE(server.Start());
  TCPSock sock;
  ASSERT_EQ(sock.Connect(server.spec().c_str(), 25), TCPSock::kOk);
  int n = StopWhileBlocked(
      [&] {
        char buf[128];
        return sock.ReadLine(buf, sizeof buf);
      },
      [&] { sock.Close(); });
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(sock.IsOpen());
  // The object opens again as usual.
  EXPECT_EQ(sock.Connect(server.spec().c_str(), 25), TCPSock::kOk);
  sock.Close();
  server.Stop();
}

TEST(StopFromAnotherThread, ABlockedConnectReturns) {
  // A listener whose accept queue is full drops further handshakes, so a
  // connect to it stays in progress.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
  std::vector<int> fillers;
  bool pending = false;
  for (int i = 0; i < 16 && !pending; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    fillers.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) continue;
    pollfd p{fd, POLLOUT, 0};
    pending = poll(&p, 1, 200) == 0;
  }
  if (!pending) GTEST_SKIP() << "this kernel completes every loopback handshake";

  TCPSock sock;
  std::string spec = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  int rc = StopWhileBlocked([&] { return sock.Connect(spec.c_str(), 25); }, [&] { sock.Close(); });
  EXPECT_EQ(rc, TCPSock::kCantConnect);
  EXPECT_FALSE(sock.IsOpen());
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(StopFromAnotherThread, ABlockedReceiveFromReturns) {
  UDPSock sock;
  ASSERT_NE(sock.BindLocalPort(0), 0);
  int n = StopWhileBlocked(
      [&] {
        char buf[64];
        return sock.ReceiveFrom(sizeof buf, buf);
      },
      [&] { sock.Close(); });
  EXPECT_LE(n, 0);
  EXPECT_FALSE(sock.IsOpen());
}

TEST(StopFromAnotherThread, ClientTCPSockShutdownEndsAReadLine) {
  sim::TcpScriptServer server;
  server.AddScript(sim::Script().Send("220-wait\r\n").Silent());
  ASSERT_TRUE(server.Start());
  ClientTCPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr);
  ASSERT_EQ(sock.CreateSocket(server.spec().c_str(), 25, 0), 0);
  char first[64];
  ASSERT_EQ(sock.ReadLine(first, sizeof first), 8);
  int n = StopWhileBlocked(
      [&] {
        char buf[64];
        return sock.ReadLine(buf, sizeof buf);
      },
      [&] { sock.Shutdown(); });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(sock.state, ClientTCPSock::kRouteRecorded);
  server.Stop();
}

TEST(StopFromAnotherThread, ClientTCPSockShutdownEndsAProxyHandshake) {
  sim::TcpScriptServer proxy;
  proxy.AddScript(sim::Script().Expect(s5::Greeting(false)).Silent());  // never answers
  proxy.AddScript(sim::Script().Expect(s5::Greeting(false)).Send(s5::MethodReply(0)).Then(s5::ReadRequest()).Silent());
  ASSERT_TRUE(proxy.Start());
  for (int round = 0; round < 2; ++round) {  // stopped in the method selection, then in the reply
    ClientTCPSock sock;
    sock.Initialize(proxy.spec().c_str(), 0, nullptr, nullptr);
    int rc = StopWhileBlocked([&] { return sock.CreateSocket("127.0.0.1", 25, 0); },
                              [&] { sock.Shutdown(); });
    EXPECT_EQ(rc, 1);
    // Lost in the method selection (12), or in the reply (9), depending on
    // where the stop found the worker.
    std::string text = sock.error_text;
    if (round == 0) EXPECT_EQ(text, Message(522));
    else EXPECT_TRUE(text == Message(522) || text == Message(519)) << text;
    EXPECT_FALSE(sock.proxy.GetStream()->IsOpen());
  }
  proxy.Stop();
}

TEST(StopFromAnotherThread, ClientUDPSockShutdownEndsAReceive) {
  ClientUDPSock sock;
  sock.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  ASSERT_NE(sock.CreateSocket("127.0.0.1"), 0);
  ASSERT_EQ(sock.SetDestination("127.0.0.1:9", 53), 1);
  int n = StopWhileBlocked(
      [&] {
        char buf[64];
        return sock.Receive(sizeof buf, buf);
      },
      [&] { sock.Shutdown(); });
  EXPECT_LE(n, 0);
  EXPECT_EQ(sock.state, ClientUDPSock::kRouteRecorded);
  EXPECT_EQ(sock.IsReadable(), 1);  // shut down: the next receive gives 0 at once
}

TEST(StopFromAnotherThread, StopsRacingReadsNeverHangOrLeak) {
  // Stops land before, during or after the read; every round must end.
  int before = 0;
  for (int fd = 0; fd < 4096; ++fd) before += fcntl(fd, F_GETFD) != -1;
  sim::TcpScriptServer server;
  server.AddScript(sim::Script().Send("x").Silent());
  ASSERT_TRUE(server.Start());
  for (int round = 0; round < 50; ++round) {
    ClientTCPSock sock;
    sock.Initialize(nullptr, 0, nullptr, nullptr);
    ASSERT_EQ(sock.CreateSocket(server.spec().c_str(), 25, 0), 0);
    std::atomic<bool> go{false};
    auto reader = std::async(std::launch::async, [&] {
      while (!go.load()) std::this_thread::yield();
      char buf[64];
      int total = 0;
      while (sock.ReadLine(buf, sizeof buf) > 0) ++total;
      return total;
    });
    go = true;
    if (round % 2) std::this_thread::yield();
    sock.Shutdown();
    ASSERT_TRUE(Finishes(reader)) << "round " << round;
    reader.get();
  }
  server.Stop();
  int after = 0;
  for (int fd = 0; fd < 4096; ++fd) after += fcntl(fd, F_GETFD) != -1;
  EXPECT_EQ(after, before);  // every descriptor was closed
}

}  // namespace
