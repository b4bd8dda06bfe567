// DNS servers whose port is closed, and host texts in DNS answers that are
// no name to dial.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/dns_client.h"
#include "dns/exchanger_name.h"
#include "dns/own_domain.h"
#include "frame/globals.h"
#include "sim/scripted_dns/scripted_dns_server.h"
#include "tests/dns/dns_test_util.h"

namespace {

using dns_test::LogCapture;
using dns_test::Msg;
using dns_test::MsgS;
using scripted_dns::Action;
using scripted_dns::MxScript;
using scripted_dns::Query;
using scripted_dns::ReplyBuilder;
using scripted_dns::ScriptedDnsServer;

using Relays = std::vector<std::pair<std::string, uint16_t>>;
// Real time, as no virtual clock runs in these tests. The reverse lookup waits 20 s for each
// unanswered send, so a 5 s limit tells a refused port from a silent server.
constexpr auto kPromptly = std::chrono::milliseconds(5000);
constexpr uint32_t kMsgDown = 407;
constexpr uint32_t kMsgSkippedName = 545;

// "127.0.0.1:port" of a UDP port on loopback with nothing behind it: the
// kernel answers a datagram sent there with ICMP port unreachable.
std::string ClosedUdpSpec() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  // sin_port is still 0 here, so the kernel picks a free port, and getsockname writes it back into
  // sa.
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Closing the socket leaves the port without a receiver; its number was read before that and
  // stays in sa.
  close(fd);
  return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
}

// The settings and dnsCache are process-wide, so each test starts from known settings and an empty
// cache, and the old settings are put back afterwards. Relay tests call ResolvePromptly first;
// relays(), Count and result then describe that one lookup.
class DeadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings;
    settings.DirectDelivery = 0;
    settings.UseSocks5 = 0;
    settings.UseMapping = 0;
    dnsCache.Flush();
  }
  void TearDown() override {
    settings = saved_;
    dnsCache.Flush();
  }
  // Resolves `address` on a thread of its own; false (after stopping the
  // client) when it does not return promptly.
  bool ResolvePromptly(const std::string& primary, const std::string& secondary, const char* address,
                       int* relays) {
    client.Init(primary.c_str(), secondary.c_str(), LogCapture::Callback, &log, 1);
    // launch::async forces a thread; a deferred task would make wait_for report deferred and not
    // ready. The lambda refers to address and to members, so both paths below call get() before
    // they return.
    auto resolved = std::async(std::launch::async, [&] { return client.Resolve(address, result); });
    if (resolved.wait_for(kPromptly) != std::future_status::ready) {
      // Stop has to come before get(), which blocks until Resolve returns. On this path *relays
      // keeps the caller's value.
      client.Stop();
      resolved.get();
      return false;
    }
    *relays = resolved.get();
    return true;
  }
  Relays relays() const {
    Relays out;
    for (int i = 0; i < client.relay_count; ++i) out.emplace_back(client.relays[i], client.relay_prefs[i]);
    return out;
  }
  int Count(const std::string& line) const {
    int n = 0;
    for (const std::string& l : log.lines()) n += l == line;
    return n;
  }

  CM_settings saved_;
  // Declared ahead of client, hence destroyed after it: Init gives the client a pointer to this
  // log.
  LogCapture log;
  DNSClient client;
  char result[DNSClient::kResultTextSize] = "";
};

TEST_F(DeadServerTest, AClosedPortFailsAtOnceAndTheSecondaryIsAsked) {
  ScriptedDnsServer secondary(MxScript({{10, "mx.example.org"}}));
  ASSERT_TRUE(secondary.ok());
  const std::string dead = ClosedUdpSpec();
  int n = 0;
  ASSERT_TRUE(ResolvePromptly(dead, secondary.spec(), "user@example.org", &n))
      << "a closed port was waited for as a silent server";
  EXPECT_EQ(n, 1);
  EXPECT_EQ(relays(), (Relays{{"mx.example.org", 10}}));
  EXPECT_EQ(Count(Msg(94)), 0);  // no send of the dead server went unanswered
  EXPECT_EQ(Count(MsgS(96, dead)), 1);
  EXPECT_EQ(secondary.query_count(), 1);
}

// The -1 tells that no server answered, unlike the 0 for an answer without a usable relay. The
// result text joins messages 98 and 99, each quoting the same reason.
TEST_F(DeadServerTest, TwoClosedPortsGiveTheDownTextForBoth) {
  int n = 0;
  ASSERT_TRUE(ResolvePromptly(ClosedUdpSpec(), ClosedUdpSpec(), "user@example.org", &n));
  EXPECT_EQ(n, -1);
  EXPECT_EQ(std::string(result),
            Msg(98) + ": \"" + Msg(kMsgDown) + "\"." + Msg(99) + ": \"" + Msg(kMsgDown) + "\".");
  EXPECT_EQ(Count(Msg(94)), 0);
}

TEST_F(DeadServerTest, TheReverseLookupAsksTheSecondaryAtOnce) {
  memset(ownDomainCache, 0, sizeof ownDomainCache);
  ScriptedDnsServer secondary([](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Ptr("from-secondary.example.org").Build());
  });
  ASSERT_TRUE(secondary.ok());
  snprintf(settings.PrimaryDNS, sizeof settings.PrimaryDNS, "%s", ClosedUdpSpec().c_str());
  snprintf(settings.SecondaryDNS, sizeof settings.SecondaryDNS, "%s", secondary.spec().c_str());
  auto detected = std::async(std::launch::async, [] {
    char out[kOwnDomainTextSize] = "";
    DetectOwnDomain(inet_addr("10.9.9.9"), out);
    return std::string(out);
  });
  // If this fails, leaving the test still blocks until the lookup ends, as the destructor of a
  // future from std::async waits for its task.
  ASSERT_EQ(detected.wait_for(kPromptly), std::future_status::ready)
      << "the reverse lookup waited for a closed port";
  EXPECT_EQ(detected.get(), "from-secondary.example.org");
  memset(ownDomainCache, 0, sizeof ownDomainCache);
}

// Five exchangers go in and two come out, still with their own preferences 40 and 50. A dropped
// name costs one log line and does not end the lookup.
TEST_F(DeadServerTest, HostTextsThatAreNoNamesAreSkippedAndLoggedEscaped) {
  ScriptedDnsServer dns(MxScript({{10, "127.0.0.1:26999"},
                                  {20, "2130706433"},
                                  {30, "mx\r\nQUIT"},
                                  {40, "mx.example.org"},
                                  {50, "192.0.2.7"}}));
  ASSERT_TRUE(dns.ok());
  int n = 0;
  ASSERT_TRUE(ResolvePromptly(dns.spec(), "", "user@example.org", &n));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(relays(), (Relays{{"mx.example.org", 40}, {"192.0.2.7", 50}}));
  EXPECT_EQ(Count(MsgS(kMsgSkippedName, "127.0.0.1:26999")), 1);
  EXPECT_EQ(Count(MsgS(kMsgSkippedName, "2130706433")), 1);
  EXPECT_EQ(Count(MsgS(kMsgSkippedName, "mx\\x0D\\x0AQUIT")), 1);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

// n starts at 1 so that the 0 must come from Resolve. The server did answer, so the outcome is 0
// relays and not the -1 of servers that are down.
TEST_F(DeadServerTest, AnAnswerOfOnlyUndiallableNamesHoldsNoRelay) {
  ScriptedDnsServer dns(MxScript({{10, "127.0.0.1:25"}}));
  ASSERT_TRUE(dns.ok());
  int n = 1;
  ASSERT_TRUE(ResolvePromptly(dns.spec(), "", "user@example.org", &n));
  EXPECT_EQ(n, 0);
  EXPECT_EQ(client.relay_count, 0);
}

// label becomes part of the test's name, so it must be unique and made of letters and digits. name
// is a std::string because one case holds a NUL byte, where a C string would end.
struct NameCase {
  const char* label;
  std::string name;
  bool diallable;
};

class ExchangerNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ExchangerNameTest, IsDialledOnlyWhenItIsAHostNameOrADottedAddress) {
  const NameCase& c = GetParam();
  EXPECT_EQ(dns::IsDiallableExchangerName(c.name.data(), c.name.size()), c.diallable) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ExchangerNameTest,
    testing::Values(NameCase{"HostName", "mx1.example.org", true},
                    NameCase{"FinalDot", "mx.example.org.", true},
                    NameCase{"Hyphens", "mail-in-01.example-mail.net", true},
                    NameCase{"SingleLabel", "localhost", true},
                    NameCase{"DigitsInLabels", "10.mx.example.org", true},
                    NameCase{"DottedQuad", "192.0.2.7", true},
                    NameCase{"Zeros", "0.0.0.0", true},
                    NameCase{"WithPort", "127.0.0.1:26999", false},
                    NameCase{"NameWithPort", "mx.example.org:2525", false},
                    NameCase{"BareNumber", "2130706433", false},
                    NameCase{"ShortDotted", "127.1", false},
                    NameCase{"HexPart", "0x7f.0.0.1", false},
                    NameCase{"OctalPart", "0177.0.0.1", false},
                    NameCase{"LeadingZero", "127.0.0.01", false},
                    NameCase{"PartOver255", "256.0.0.1", false},
                    NameCase{"FiveParts", "1.2.3.4.5", false},
                    NameCase{"CrLf", "mx\r\nQUIT", false},
                    NameCase{"Space", "mx example.org", false},
                    NameCase{"Underscore", "_mx.example.org", false},
                    NameCase{"Nul", std::string("mx\0.org", 7), false},
                    NameCase{"Empty", "", false},
                    NameCase{"Root", ".", false},
                    NameCase{"EmptyLabel", "mx..example.org", false},
                    NameCase{"HighByte", "m\xc3\xa4il.example.org", false},
                    NameCase{"TooLong", std::string(254, 'a'), false}),
    [](const testing::TestParamInfo<NameCase>& p) { return std::string(p.param.label); });

// The backslash is escaped too, so an escape in the output cannot be confused with the same
// characters in the input. Of the eight input bytes three are copied and five take four characters
// each, 23 in all.
TEST(ShowUntrustedText, EscapesControlAndHighBytesAndFitsTheBuffer) {
  char out[64];
  const std::string text = std::string("a\r\nb\\c\x01\xff", 8);
  dns::ShowUntrustedText(text.data(), text.size(), out, sizeof out);
  EXPECT_STREQ(out, "a\\x0D\\x0Ab\\x5Cc\\x01\\xFF");
  // "a" and the first escape need 5 characters plus the terminating NUL, one more than this buffer
  // holds, so the output stops at a whole piece.
  char small[5];
  dns::ShowUntrustedText(text.data(), text.size(), small, sizeof small);
  EXPECT_STREQ(small, "a");  // the next piece, \x0D, does not fit whole
}

}  // namespace
