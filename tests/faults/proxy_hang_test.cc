// Whole checks through a Socks5 proxy that accepts the connection and then
// hangs: before choosing a method, or after it but before answering the
// request. Nothing in the proxy dialogue waits by itself; the check's
// time-out, its hard stop and its soft stop must each end it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "orblib/email_verify.h"
#include "platform/clock.h"
#include "sim/scripted/blackhole_listener.h"
#include "sim/scripted/socks5_script.h"
#include "tests/engine/check_fixture.h"
#include "tests/faults/fault_steps.h"

namespace check_test {
namespace {

enum class Hang { kBeforeMethod, kBeforeReply };
enum class End { kTimeout, kStop, kLightStop };

struct ProxyHangCase {
  const char* name;
  Hang hang;
  End end;
  bool dns_through_proxy;  // UseMapping 0: the DNS datagrams go by the proxy too
};

// What a failure shows of the case.
void PrintTo(const ProxyHangCase& c, std::ostream* os) { *os << c.name; }

class ProxyHang : public CheckTest, public testing::WithParamInterface<ProxyHangCase> {
 protected:
  void ServeProxy(Hang hang) {
    sim::Script s;
    s.Then([](sim::ScriptConn& c) {
      std::string greeting;
      return c.ReadExact(3, &greeting);  // 05 01 00: no login
    });
    if (hang == Hang::kBeforeReply) {
      s.Send(sim::socks5::MethodReply(0x00)).Then(sim::socks5::ReadRequest());
    }
    s.Then([this](sim::ScriptConn&) {
      hanging = true;
      return true;
    });
    proxy.AddScript(s.Silent());
    ASSERT_TRUE(proxy.Start("127.0.0.1"));
    settings.UseSocks5 = 1;
    SetText(settings.Socks5Addr, "127.0.0.1");
    settings.Socks5Port = proxy.port();
    settings.Socks5Auth = 0;
  }
  void TearDown() override {
    CheckTest::TearDown();
    proxy.Stop();
  }
  sim::TcpScriptServer proxy;
  std::atomic<bool> hanging{false};  // the proxy has read all it reads
};

TEST_P(ProxyHang, TheCheckEnds) {
  const ProxyHangCase& pc = GetParam();
  settings.Timeout = 1;
  SetSmtpTimeouts(3600000, 3600000, 3600000);  // the check's own time-out comes first
  platform::VirtualClock clock(1000);
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"alice@x.test", "250 Ok"}});
  ServeProxy(pc.hang);
  settings.UseMapping = pc.dns_through_proxy ? 0 : 1;

  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
  ASSERT_EQ(contact.Start(), 1);
  ASSERT_TRUE(WaitUntil([&] { return hanging.load(); }));
  if (!pc.dns_through_proxy) {
    ASSERT_TRUE(dns->WaitForQueries(1, std::chrono::milliseconds(5000)));
  }
  EXPECT_EQ(contact.IsComplete(), 0);
  switch (pc.end) {
    case End::kTimeout:
      clock.Advance(60001);
      ASSERT_EQ(contact.IsComplete(), 1);
      EXPECT_EQ(contact.GetObjectResult(), Unknown);
      EXPECT_STREQ(contact.GetCommentString(), Message(476).c_str());
      break;
    case End::kStop:
      contact.Stop();
      EXPECT_EQ(contact.GetObjectStatus(), Ready);
      break;
    case End::kLightStop:
      contact.LightStop();
      // The worker leaves promptly, without a result.
      ASSERT_TRUE(WaitUntil([&] { return contact.record.IsNotStoped() == 0; }, 5000));
      EXPECT_EQ(contact.GetObjectStatus(), Checking);
      contact.Stop();
      EXPECT_EQ(contact.GetObjectStatus(), Ready);
      break;
  }
  // The client closed its proxy connection; the SMTP server was never reached.
  EXPECT_TRUE(proxy.WaitForFinished(1));
  EXPECT_EQ(smtp.connections(), 0);
  EXPECT_TRUE(proxy.failures().empty()) << proxy.failures()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, ProxyHang,
    testing::Values(ProxyHangCase{"SilentGreetingTimeout", Hang::kBeforeMethod, End::kTimeout, false},
                    ProxyHangCase{"SilentGreetingStop", Hang::kBeforeMethod, End::kStop, false},
                    ProxyHangCase{"SilentGreetingLightStop", Hang::kBeforeMethod, End::kLightStop, false},
                    ProxyHangCase{"SilentRequestTimeout", Hang::kBeforeReply, End::kTimeout, false},
                    ProxyHangCase{"SilentRequestStop", Hang::kBeforeReply, End::kStop, false},
                    ProxyHangCase{"SilentRequestLightStop", Hang::kBeforeReply, End::kLightStop, false},
                    ProxyHangCase{"DnsAssociateTimeout", Hang::kBeforeReply, End::kTimeout, true},
                    ProxyHangCase{"DnsAssociateStop", Hang::kBeforeReply, End::kStop, true},
                    ProxyHangCase{"DnsAssociateLightStop", Hang::kBeforeMethod, End::kLightStop, true}),
    [](const testing::TestParamInfo<ProxyHangCase>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace check_test

namespace check_test {
namespace {

// Many checks through the hanging proxy, each stopped hard at a random
// moment soon after its start: whatever step the stop meets (before the
// connection to the proxy, inside its handshake, in the DNS exchange), every
// worker leaves.
class ProxyHangStops : public CheckTest, public testing::WithParamInterface<bool> {
 protected:
  bool DnsThroughProxy() const { return GetParam(); }
  // Every check goes by the proxy on 127.0.0.1:`port`, the DNS datagrams
  // too where the parameter says so.
  void UseProxy(int port) {
    settings.UseSocks5 = 1;
    SetText(settings.Socks5Addr, "127.0.0.1");
    settings.Socks5Port = port;
    settings.UseMapping = DnsThroughProxy() ? 0 : 1;
  }
  // `count` checks of alice@x.test one after another, each stopped hard at
  // a random moment of its first 3 ms; each is Ready again at once.
  void StartAndStopChecks(int count, unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
      CEmailVerify contact;
      ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, i), 1);
      ASSERT_EQ(contact.Start(), 1);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));  // a random moment
      contact.Stop();
      EXPECT_EQ(contact.GetObjectStatus(), Ready);
    }
  }
};

long Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST_P(ProxyHangStops, EveryWorkerLeaves) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"alice@x.test", "250 Ok"}});
  sim::TcpScriptServer proxy;
  proxy.AddScript(sim::Script()
                      .Then([](sim::ScriptConn& c) {
                        std::string greeting;
                        c.read_timeout_ms = 20000;
                        return c.ReadExact(3, &greeting);
                      })
                      .Send(sim::socks5::MethodReply(0x00))
                      .Silent());
  ASSERT_TRUE(proxy.Start("127.0.0.1"));
  UseProxy(proxy.port());

  const long threads_before = Threads();
  ASSERT_NO_FATAL_FAILURE(StartAndStopChecks(150, DnsThroughProxy() ? 11 : 12));
  EXPECT_TRUE(WaitUntil([&] { return Threads() <= threads_before + 0; }, 10000))
      << Threads() - threads_before << " workers still there";
  EXPECT_TRUE(WaitUntil([] { return VerifyEmail::LiveCount() == 0; }, 1000));
  proxy.Stop();
}

INSTANTIATE_TEST_SUITE_P(Routes, ProxyHangStops, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "DnsThroughTheProxy" : "SmtpThroughTheProxy";
                         });

}  // namespace
}  // namespace check_test

namespace check_test {
namespace {

// A proxy whose connects never complete (its listen queue is full), on
// either route, stopped hard at random moments around the connect.
TEST_P(ProxyHangStops, AProxyThatNeverAcceptsLetsEveryWorkerGo) {
  sim::BlackholeListener listener;
  if (!listener.Start("127.0.0.1")) GTEST_SKIP() << "this kernel completes connects to a full queue";
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"alice@x.test", "250 Ok"}});
  UseProxy(listener.port());
  const long threads_before = Threads();
  ASSERT_NO_FATAL_FAILURE(StartAndStopChecks(100, DnsThroughProxy() ? 21 : 22));
  EXPECT_TRUE(WaitUntil([&] { return Threads() <= threads_before; }, 5000))
      << Threads() - threads_before << " workers still there";
}

}  // namespace
}  // namespace check_test
