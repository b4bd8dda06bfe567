// The codec, the resolver and the reverse lookup against real servers: NSD
// (authoritative for the test zones) and unbound forwarding to it, both on
// loopback. Real replies compress names, put several preferences in any
// order, answer NXDOMAIN with an authority section, and chase CNAMEs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dns/dns_cache.h"
#include "dns/dns_client.h"
#include "dns/dns_codec.h"
#include "dns/own_domain.h"
#include "frame/globals.h"
#include "tests/dns/dns_test_util.h"
#include "tests/real/support/dns_servers.h"
#include "tests/real/support/loopback.h"

using dns_test::LogCapture;
using dns_test::Msg;

namespace {

using Relays = std::vector<std::pair<std::string, uint16_t>>;

bool isolated = false;

// Before any thread exists: a network namespace with only loopback, where
// the system lets us make one, so nothing a server does can leave.
class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override { isolated = real_servers::IsolateNetwork(); }
};
const auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new IsolatedNetwork);

class RealDnsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!real_servers::DnsServers::Installed(true)) return;
    servers_ = new real_servers::DnsServers(ORBLIB_REAL_DNS_DIR);
    start_error_ = servers_->Start(true);
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    if (servers_ == nullptr) GTEST_SKIP() << "nsd or unbound is not installed";
    ASSERT_EQ(start_error_, "");
    RecordProperty("isolated_network", isolated ? "yes" : "no");
    saved_ = settings;
    settings.UseSocks5 = 0;
    settings.DirectDelivery = 0;
    dnsCache.Flush();
  }
  void TearDown() override {
    if (servers_ != nullptr && start_error_.empty()) settings = saved_;
  }

  // Resolves with caching off; returns the result and fills the relays.
  int Resolve(const std::string& primary, const std::string& secondary, const char* address,
              Relays* relays, std::string* text = nullptr) {
    DNSClient client;
    client.Init(primary.c_str(), secondary.c_str(), LogCapture::Callback, &log_, 1);
    char result[DNSClient::kResultTextSize] = "";
    const int r = client.Resolve(address, result);
    relays->clear();
    for (int i = 0; i < client.relay_count; ++i) relays->emplace_back(client.relays[i], client.relay_prefs[i]);
    if (text) *text = result;
    return r;
  }

  // One raw exchange with a server: the reply bytes.
  static std::vector<uint8_t> Exchange(const std::string& spec, const char* name, uint16_t type,
                                       uint16_t id) {
    const int port = std::stoi(spec.substr(spec.find(':') + 1));
    uint8_t query[dns::kMaxQuerySize];
    const int len = BuildQuery(id, name, type, query, sizeof query);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd, query, len, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    std::vector<uint8_t> reply(dns::kMaxReplySize);
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 5000) == 1 ? recv(fd, reply.data(), reply.size(), 0) : -1;
    close(fd);
    reply.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return reply;
  }

  // The first answer's owner name is a pointer, and so is the end of its
  // exchange name.
  static bool FirstAnswerIsCompressed(const std::vector<uint8_t>& reply) {
    size_t pos = 12;
    while (pos < reply.size() && reply[pos] != 0) pos += 1 + reply[pos];
    pos += 5;
    if (pos + 14 > reply.size() || reply[pos] < 0xC0) return false;
    size_t name = pos + 14;
    while (name < reply.size() && reply[name] != 0 && reply[name] < 0xC0) name += 1 + reply[name];
    return name < reply.size() && reply[name] >= 0xC0;
  }

  static void ExpectMailTestRelays(const Relays& relays) {
    ASSERT_EQ(relays.size(), 4u);
    // The two of preference 10 come first, in the order the server gave.
    const std::set<std::string> first_two = {relays[0].first, relays[1].first};
    EXPECT_EQ(first_two, (std::set<std::string>{"mx1.mail.test", "127.0.0.2"}));
    EXPECT_EQ(relays[0].second, 10);
    EXPECT_EQ(relays[1].second, 10);
    EXPECT_EQ(relays[2], (std::pair<std::string, uint16_t>{"mx2.mail.test", 20}));
    EXPECT_EQ(relays[3], (std::pair<std::string, uint16_t>{"mx3.mail.test", 30}));
  }

  static real_servers::DnsServers* servers_;
  static std::string start_error_;
  CM_settings saved_;
  LogCapture log_;
};

real_servers::DnsServers* RealDnsTest::servers_ = nullptr;
std::string RealDnsTest::start_error_;

TEST_F(RealDnsTest, CodecReadsCompressedReplies) {
  for (const std::string& spec : {servers_->nsd_spec(), servers_->unbound_spec()}) {
    const uint16_t id = 0xBEEF;
    const auto reply = Exchange(spec, "many.test", dns::kTypeMx, id);
    ASSERT_GE(reply.size(), 12u) << spec;
    // Answer owner names are pointers, and the exchangers share their
    // parent name through pointers as well.
    DnsReply parsed;
    ASSERT_EQ(ParseReply(reply.data(), static_cast<int>(reply.size()), id, ReplyKind::kMailExchanger,
                         &parsed),
              ReplyOutcome::kAnswers)
        << spec;
    ASSERT_EQ(parsed.entries.size(), 8u) << spec;
    std::set<std::pair<std::string, uint16_t>> got;
    for (const auto& e : parsed.entries) got.emplace(e.host, e.pref);
    std::set<std::pair<std::string, uint16_t>> want;
    for (int i = 0; i < 8; ++i) want.emplace(std::string(1, static_cast<char>('a' + i)) + ".many.test", i + 1);
    EXPECT_EQ(got, want) << spec;
    EXPECT_TRUE(FirstAnswerIsCompressed(reply)) << spec;

    const auto nx = Exchange(spec, "nowhere.test", dns::kTypeMx, id);
    EXPECT_EQ(ParseReply(nx.data(), static_cast<int>(nx.size()), id, ReplyKind::kMailExchanger,
                         &parsed),
              ReplyOutcome::kServerError);
    EXPECT_EQ(parsed.rcode, 3);
    // The wrong identifier is refused.
    const auto ok = Exchange(spec, "mail.test", dns::kTypeMx, 0x0102);
    EXPECT_EQ(ParseReply(ok.data(), static_cast<int>(ok.size()), 0x0201, ReplyKind::kMailExchanger,
                         &parsed),
              ReplyOutcome::kCorrupt);
  }
}

TEST_F(RealDnsTest, ResolverFindsExchangersInPreferenceOrder) {
  Relays relays;
  std::string text;
  ASSERT_EQ(Resolve(servers_->nsd_spec(), "", "user@mail.test", &relays, &text), 4);
  ExpectMailTestRelays(relays);
  EXPECT_EQ(text, "");
  ASSERT_EQ(Resolve(servers_->unbound_spec(), "", "user@mail.test", &relays), 4);
  ExpectMailTestRelays(relays);
}

TEST_F(RealDnsTest, NxdomainFromBothServersIsDefinite) {
  Relays relays;
  std::string text;
  EXPECT_EQ(Resolve(servers_->nsd_spec(), servers_->unbound_spec(), "user@nowhere.test", &relays,
                    &text),
            0);
  EXPECT_TRUE(relays.empty());
  const std::string nx = Msg(83);
  EXPECT_EQ(text, Msg(98) + ": \"" + nx + "\"." + Msg(99) + ": \"" + nx + "\".");
}

TEST_F(RealDnsTest, NamesWithoutMxAreTheirOwnRelay) {
  for (const char* address : {"user@aonly.test", "user@norecords.test"}) {
    for (const std::string& spec : {servers_->nsd_spec(), servers_->unbound_spec()}) {
      Relays relays;
      const std::string domain = std::string(address).substr(5);
      ASSERT_EQ(Resolve(spec, "", address, &relays), 1) << address << " " << spec;
      EXPECT_EQ(relays, (Relays{{domain, 256}})) << address << " " << spec;
    }
  }
}

TEST_F(RealDnsTest, AnAliasBringsItsTargetAndItsExchangers) {
  for (const std::string& spec : {servers_->nsd_spec(), servers_->unbound_spec()}) {
    Relays relays;
    ASSERT_EQ(Resolve(spec, "", "user@alias.test", &relays), 5) << spec;
    Relays mx(relays.begin(), relays.begin() + 4);
    ExpectMailTestRelays(mx);
    EXPECT_EQ(relays[4], (std::pair<std::string, uint16_t>{"mail.test", 256})) << spec;
  }
}

TEST_F(RealDnsTest, LoopbackExchangerForTheSmtpTests) {
  Relays relays;
  ASSERT_EQ(Resolve(servers_->unbound_spec(), "", "postmaster@lo.test", &relays), 1);
  EXPECT_EQ(relays, (Relays{{"127.0.0.1", 5}}));
}

TEST_F(RealDnsTest, ReverseLookupOfLoopbackAddresses) {
  memset(ownDomainCache, 0, sizeof ownDomainCache);
  snprintf(settings.PrimaryDNS, sizeof settings.PrimaryDNS, "%s", servers_->unbound_spec().c_str());
  snprintf(settings.SecondaryDNS, sizeof settings.SecondaryDNS, "%s", servers_->nsd_spec().c_str());
  char out[kOwnDomainTextSize];
  DetectOwnDomain(inet_addr("127.0.0.10"), out);
  EXPECT_STREQ(out, "host.test");
  DetectOwnDomain(inet_addr("127.0.0.2"), out);
  EXPECT_STREQ(out, "mx1.mail.test");
  // No PTR for this one on either server.
  DetectOwnDomain(inet_addr("127.0.0.77"), out);
  EXPECT_STREQ(out, "");
  memset(ownDomainCache, 0, sizeof ownDomainCache);
}

}  // namespace
