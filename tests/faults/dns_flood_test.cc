// Whole checks whose DNS answer arrives behind a flood: forged replies from
// other ports and addresses, and replies from the server's own address with
// identifiers that belong to no query of ours. The proper reply is taken,
// in the first exchange, and the check gets its verdict.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "dns/own_domain.h"
#include "orblib/email_verify.h"
#include "platform/clock.h"
#include "sim/scripted/socks5_script.h"
#include "tests/engine/check_fixture.h"

namespace check_test {
namespace {

using scripted_dns::Action;
using scripted_dns::Bytes;
using scripted_dns::Datagram;
using scripted_dns::Query;
using scripted_dns::ReplyBuilder;

// `n` forged replies naming evil relays: every third from another port of
// the server's address, every third from another address, every third from
// the server itself with a wrong identifier.
Action Flood(const Query& q, int n) {
  Action a;
  for (int i = 0; i < n; ++i) {
    Query forged = q;
    Datagram::Source source = Datagram::kServer;
    switch (i % 3) {
      case 0:
        source = Datagram::kStrangerPort;
        break;
      case 1:
        source = Datagram::kStrangerAddress;
        break;
      default:
        forged.id_bytes[0] = static_cast<uint8_t>(q.id_bytes[0] + 1 + i / 3);
        forged.id_bytes[1] = static_cast<uint8_t>(q.id_bytes[1] ^ 0x5A);
        break;
    }
    a.Then(ReplyBuilder(forged).Mx(1, "127.0.0.9").Build(), source);
  }
  return a;
}

class DnsFlood : public CheckTest {
 protected:
  void TearDown() override {
    CheckTest::TearDown();
    proxy.Stop();
  }
  sim::TcpScriptServer proxy;
};

TEST_F(DnsFlood, TheProperReplyIsTakenBehindAFlood) {
  // Kept within what one socket's receive buffer holds, so that the kernel
  // drops none of them, the proper reply included.
  constexpr int kForged = 90;
  ServeDns([](const Query& q, int) {
    Action a = Flood(q, kForged);
    a.Then(ReplyBuilder(q).Mx(10, "127.0.0.1").Build());
    return a;
  });
  ServeMailboxes({{"alice@x.test", "250 2.1.5 Ok"}});
  CEmailVerify alice, nobody;
  ASSERT_EQ(alice.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
  ASSERT_EQ(nobody.SetEmail("nobody@x.test", nullptr, nullptr, 2), 1);
  void* members[] = {nobody.GetCMEmailPtr()};
  ASSERT_EQ(alice.CheckBulkEmail(1, members), 1);
  ASSERT_TRUE(WaitUntil([&] { return alice.IsComplete() == 1 && nobody.GetObjectStatus() != Checking; }, 20000))
      << (alice.GetLogString() ? alice.GetLogString() : "");
  EXPECT_EQ(alice.GetObjectResult(), Exist) << alice.GetCommentString();
  EXPECT_EQ(nobody.GetObjectResult(), NotExistSmtp) << nobody.GetCommentString();
  // One query: no exchange was lost to the flood and retried.
  EXPECT_EQ(dns->query_count(), 1);
  std::vector<std::string> log = LogLines(alice.GetLogString());
  EXPECT_EQ(std::count(log.begin(), log.end(), Message(97)), 0);  // no retry
  EXPECT_EQ(std::count(log.begin(), log.end(), Message(405)), 0);  // nothing taken as corrupt
  // The forged relay was never asked.
  EXPECT_EQ(smtp.connections(), 1);
}

TEST_F(DnsFlood, AFloodWithoutAProperReplyIsEndedByTheStop) {
  // Forged replies only, again and again: the resolver keeps waiting for
  // its server until the check is stopped.
  ServeDns([](const Query& q, int) { return Flood(q, 60); });
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
  ASSERT_EQ(contact.Start(), 1);
  ASSERT_TRUE(dns->WaitForQueries(1, std::chrono::milliseconds(5000)));
  EXPECT_EQ(contact.IsComplete(), 0);
  contact.LightStop();
  ASSERT_TRUE(WaitUntil([&] { return contact.record.IsNotStoped() == 0; }, 5000));
  contact.Stop();
  EXPECT_EQ(contact.GetObjectStatus(), Ready);
}


TEST_F(DnsFlood, ThroughTheProxyAReplyFromAnotherSourceIsDropped) {
  // The relay hands over the datagrams of a UDP association with their
  // source in the header. The first answer names another port of the DNS
  // server's address as its source, with a forged relay; the client must
  // drop it like a stranger's datagram on the direct route, wait, send
  // again, and take the server's own answer.
  platform::VirtualClock clock(1000);
  ServeMx({{10, "127.0.0.1"}});  // never reached: the relay answers itself
  ServeMailboxes({{"alice@x.test", "250 2.1.5 Ok"}});
  std::atomic<int> asked{0};
  sim::socks5::ProxyOptions options;
  options.relay.answer = [&](const std::string& d) -> std::string {
    if (d.size() < 10 || d[3] != '\x01') return "";
    Query q = scripted_dns::ParseQuery(reinterpret_cast<const uint8_t*>(d.data()) + 10, d.size() - 10);
    uint32_t address;
    uint16_t port;
    std::memcpy(&address, d.data() + 4, 4);
    std::memcpy(&port, d.data() + 8, 2);
    port = ntohs(port);
    const bool forged = asked.fetch_add(1) == 0;
    Bytes reply = ReplyBuilder(q).Mx(10, forged ? "127.0.0.9" : "127.0.0.1").Build();
    return sim::socks5::UdpHeader(address, static_cast<uint16_t>(forged ? port + 1 : port)) +
           std::string(reply.begin(), reply.end());
  };
  proxy.AddScript(sim::socks5::ProxyScript(options));
  ASSERT_TRUE(proxy.Start("127.0.0.1"));
  settings.UseSocks5 = 1;
  SetText(settings.Socks5Addr, "127.0.0.1");
  settings.Socks5Port = proxy.port();
  settings.UseMapping = 0;  // DNS by the proxy; SMTP by the proxy too
  CEmailVerify contact;
  ASSERT_EQ(contact.SetEmail("alice@x.test", nullptr, nullptr, 1), 1);
  ASSERT_EQ(contact.Start(), 1);
  // The resolver's waits run on the virtual clock: let it pass while the
  // check runs (SMTP waits on the sockets and is not hurried by it).
  ASSERT_TRUE(WaitUntil([&] {
    if (asked.load() == 1) clock.Advance(500);
    return contact.IsComplete() == 1;
  }, 20000));
  EXPECT_EQ(contact.GetObjectResult(), Exist) << contact.GetCommentString();
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(DnsFlood, TheReverseLookupTakesItsReplyBehindAFlood) {
  // The own-domain lookup shares the exchange: the same flood, a PTR answer.
  ServeDns([](const Query& q, int) {
    Action a = Flood(q, 90);
    a.Then(ReplyBuilder(q).Ptr("me.example.org").Build());
    return a;
  });
  PtrResolver resolver;
  char out[kOwnDomainTextSize] = "";
  EXPECT_EQ(resolver.QueryOnce(inet_addr("10.1.1.1"), dns->spec().c_str(), out), kPtrFound);
  EXPECT_STREQ(out, "me.example.org");
  EXPECT_EQ(dns->query_count(), 1);
}

}  // namespace
}  // namespace check_test
