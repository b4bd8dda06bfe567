// The resolver against scripted DNS servers on loopback: relays and their
// order, the texts and verdicts of both servers, the log lines, the cache,
// the special address forms, stops, and malformed or forged replies.
#include "dns/dns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <ostream>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dns/dns_cache.h"
#include "frame/globals.h"
#include "platform/clock.h"
#include "sim/scripted/socks5_script.h"
#include "sim/scripted/tcp_script_server.h"
#include "sim/scripted_dns/scripted_dns_server.h"
#include "dns/exchanger_name.h"
#include "tests/dns/dns_test_util.h"
#include "verdict/reason.h"
#include "tests/transport/transport_fixture.h"

using dns_test::LogCapture;
using dns_test::Msg;
using dns_test::MsgS;
using scripted_dns::Action;
using scripted_dns::Bytes;
using scripted_dns::Datagram;
using scripted_dns::MxScript;
using scripted_dns::Query;
using scripted_dns::RcodeScript;
using scripted_dns::ReplyBuilder;
using scripted_dns::ScriptedDnsServer;
using scripted_dns::SilentScript;

namespace {

using Relays = std::vector<std::pair<std::string, uint16_t>>;
using Lines = std::vector<std::string>;
// Limit in real time for the waits on other threads; a passing test normally ends them much
// sooner.
constexpr auto kWait = std::chrono::milliseconds(5000);

// Runs a DNSClient against scripted servers. The settings and the relay cache are global to the
// process, so the fixture saves or clears them around each test; otherwise one test's proxy
// options or cached relays would decide the next one's result.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings;
    // Starts with the fallback to the domain itself and the proxy both off; tests that need them
    // switch them on before Resolve.
    settings.DirectDelivery = 0;
    settings.UseSocks5 = 0;
    settings.UseMapping = 0;
    dnsCache.Flush();
  }
  void TearDown() override {
    settings = saved_;
    dnsCache.Flush();
  }

  // Clients set up through here share the one log, so a test that checks the lines of a single
  // client has to clear the log first.
  void Init(DNSClient& c, const std::string& primary, const std::string& secondary,
            int dont_use_cache = 0) {
    c.Init(primary.c_str(), secondary.c_str(), LogCapture::Callback, &log, dont_use_cache);
  }
  void Init(const std::string& primary, const std::string& secondary, int dont_use_cache = 0) {
    Init(client, primary, secondary, dont_use_cache);
  }
  int Resolve(const char* address) { return client.Resolve(address, result); }
  // Copies the relay texts into strings, so that lists are compared by content and not by pointer.
  static Relays RelaysOf(const DNSClient& c) {
    Relays out;
    for (int i = 0; i < c.relay_count; ++i) out.emplace_back(c.relays[i], c.relay_prefs[i]);
    return out;
  }
  Relays relays() const { return RelaysOf(client); }
  // Builds the text Resolve is expected to leave in `result`: text 98 with the primary server's
  // error in quotes and, in the form with two arguments, text 99 with the secondary's. A test
  // using the short form thereby also checks that no secondary error was added.
  static std::string Composed(const std::string& primary_error) {
    return Msg(98) + ": \"" + primary_error + "\".";
  }
  static std::string Composed(const std::string& primary_error, const std::string& secondary_error) {
    return Composed(primary_error) + Msg(99) + ": \"" + secondary_error + "\".";
  }
  // The log of one server that never answers: two attempts of five sends.
  static Lines SilentServerLines(const std::string& spec) {
    // Text 97 stands between the two attempts, not before the first. That makes 24 lines: one for
    // the server, 11 for the first attempt and 12 for the second.
    Lines lines = {MsgS(96, spec)};
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (attempt) lines.push_back(Msg(97));
      lines.push_back(Msg(92));
      for (int i = 0; i < 5; ++i) {
        lines.push_back(Msg(93));
        lines.push_back(Msg(94));
      }
    }
    return lines;
  }

  CM_settings saved_;
  LogCapture log;
  DNSClient client;
  char result[DNSClient::kResultTextSize] = "";
};

// The two relays of preference 10 must keep the order of the reply, second before third, while the
// one of 20 moves from the front to the end.
TEST_F(ResolverTest, AnswersAreOrderedStablyByPreference) {
  ScriptedDnsServer dns(MxScript({{20, "first.example.org"}, {10, "second.example.org"},
                                  {10, "third.example.org"}}));
  ASSERT_TRUE(dns.ok());
  Init(dns.spec(), "");
  // Filled beforehand to show that a success without errors empties the text and does not merely
  // leave it alone.
  strcpy(result, "untouched");
  ASSERT_EQ(Resolve("user@example.org"), 3);
  EXPECT_EQ(relays(), (Relays{{"second.example.org", 10}, {"third.example.org", 10},
                              {"first.example.org", 20}}));
  EXPECT_EQ(client.dns_state, kDnsResolved);
  EXPECT_STREQ(result, "");
  // Text 94, which follows a send that got no reply, must be missing here: the first send was
  // answered.
  EXPECT_EQ(log.lines(), (Lines{Msg(91), MsgS(96, dns.spec()), Msg(92), Msg(93)}));
  for (int32_t code : log.codes()) EXPECT_EQ(code, 0);

  // What went on the wire: one MX query of class IN for the domain.
  ASSERT_EQ(dns.query_count(), 1);
  const Query q = dns.queries()[0];
  EXPECT_TRUE(q.valid);
  EXPECT_EQ(q.name, "example.org");
  EXPECT_EQ(q.type, 15);
  EXPECT_EQ(q.qclass, 1);
  EXPECT_EQ(q.flags, 0x0180);
}

TEST_F(ResolverTest, MixedAnswersAndPreferencesAroundTheCnameValue) {
  ScriptedDnsServer dns([](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q)
                             .Mx(40000, "late.example.org")
                             .Txt("v=spf1 -all")
                             .Cname("alias.example.org")
                             .Txt("between")
                             .Mx(150, "early.example.org")
                             .A(127, 0, 0, 9)
                             .Mx(300, "after.example.org")
                             .Build());
  });
  Init(dns.spec(), "");
  ASSERT_EQ(Resolve("user@example.org"), 5);
  EXPECT_EQ(relays(), (Relays{{"early.example.org", 150},
                              {"alias.example.org", 256},
                              {"127.0.0.9", 256},
                              {"after.example.org", 300},
                              {"late.example.org", 40000}}));
}

struct SpecialCase {
  const char* address;
  const char* relay;  // null: not a special form
};

// Bracketed hosts, localhost in either case and dotted addresses become the single relay, with
// preference 256, straight from the address. The brackets are dropped, and so are a doubled
// closing bracket and a space before it, while the letter case of the host is kept.
TEST_F(ResolverTest, SpecialFormsNeedNoDns) {
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}}));
  const SpecialCase cases[] = {
      {"user@[192.0.2.7]", "192.0.2.7"},
      {"user@[mail.example.org]]", "mail.example.org"},
      {"user@[192.0.2.8 ]", "192.0.2.8"},
      {"user@LocalHost", "LocalHost"},
      {"user@10.1.2.3", "10.1.2.3"},
      {"a@localhost", "localhost"},
  };
  for (const SpecialCase& c : cases) {
    // A new client for each address, since a client that has resolved refuses another Resolve
    // until it is released.
    DNSClient one;
    log.Clear();
    Init(one, dns.spec(), "");
    char text[DNSClient::kResultTextSize] = "";
    ASSERT_EQ(one.Resolve(c.address, text), 1) << c.address;
    EXPECT_EQ(RelaysOf(one), (Relays{{c.relay, 256}})) << c.address;
    EXPECT_EQ(std::string(text), Msg(501));
    EXPECT_TRUE(log.lines().empty());
  }
  EXPECT_EQ(dns.query_count(), 0);
}

TEST_F(ResolverTest, LookalikesOfSpecialFormsGoToDns) {
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}}));
  // Shorter than 5 characters; fewer than four parts; an all-ones address;
  // a bracket not closing the address.
  const char* cases[] = {"a@bc", "user@10.1", "user@255.255.255.255", "user@[x.org] "};
  int queries = 0;
  for (const char* address : cases) {
    DNSClient one;
    // The cache is switched off, so each address must cause exactly one query, which the running
    // count below checks.
    Init(one, dns.spec(), "", 1);
    char text[DNSClient::kResultTextSize] = "";
    EXPECT_EQ(one.Resolve(address, text), 1) << address;
    EXPECT_EQ(RelaysOf(one), (Relays{{"mx.example.org", 10}})) << address;
    EXPECT_EQ(dns.query_count(), ++queries) << address;
  }
}

TEST_F(ResolverTest, SecondCheckComesFromTheCacheUnlessDontUseCache) {
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}, {5, "mx0.example.org"}}));
  Init(dns.spec(), "");
  ASSERT_EQ(Resolve("one@example.org"), 2);
  // Init has no effect on a client that is still resolved, so it must be released before it can be
  // set up for the second check.
  client.Release();
  EXPECT_EQ(client.dns_state, kDnsIdle);
  EXPECT_EQ(client.relay_count, 0);

  log.Clear();
  Init(dns.spec(), "");
  ASSERT_EQ(Resolve("two@example.org"), 2);
  // The cached list comes back sorted, 5 before 10, although the server sent 10 first.
  EXPECT_EQ(relays(), (Relays{{"mx0.example.org", 5}, {"mx.example.org", 10}}));
  EXPECT_EQ(dns.query_count(), 1);
  EXPECT_EQ(std::string(result), Msg(504));
  // A cache hit logs this one line and none of the server or query lines.
  EXPECT_EQ(log.lines(), (Lines{Msg(504)}));
  client.Release();

  // The last argument bypasses the cache although the domain is in it, so the server's count goes
  // from 1 to 2.
  Init(dns.spec(), "", 1);
  ASSERT_EQ(Resolve("three@example.org"), 2);
  EXPECT_EQ(dns.query_count(), 2);
}

TEST_F(ResolverTest, NxdomainOnBothServersIsDefinite) {
  ScriptedDnsServer primary(RcodeScript(3)), secondary(RcodeScript(3));
  Init(primary.spec(), secondary.spec());
  // Zero means a definite no for the domain, in contrast to -1, which means that the question
  // stayed open. Here both servers answered with code 3, no such domain.
  EXPECT_EQ(Resolve("user@nowhere.example"), 0);
  EXPECT_EQ(std::string(result), Composed(Msg(83), Msg(83)));
  EXPECT_EQ(client.relay_count, 0);
  EXPECT_EQ(client.dns_state, kDnsIdle);
  // Each server was tried twice.
  EXPECT_EQ(primary.query_count(), 2);
  EXPECT_EQ(secondary.query_count(), 2);
  const Lines lines = log.lines();
  EXPECT_EQ(lines.back(), Msg(83));
}

TEST_F(ResolverTest, DirectDeliveryFallbackIsNotCached) {
  settings.DirectDelivery = 1;
  ScriptedDnsServer primary(RcodeScript(3)), secondary(RcodeScript(3));
  Init(primary.spec(), secondary.spec());
  ASSERT_EQ(Resolve("user@nowhere.example"), 1);
  // With DirectDelivery on, the domain itself becomes the relay, with preference 512. The errors
  // of both servers still stand in the result text, although Resolve returns 1.
  EXPECT_EQ(relays(), (Relays{{"nowhere.example", 512}}));
  EXPECT_EQ(log.lines().back(), MsgS(409, "nowhere.example"));
  EXPECT_EQ(std::string(result), Composed(Msg(83), Msg(83)));
  client.Release();

  Init(primary.spec(), secondary.spec());
  ASSERT_EQ(Resolve("other@nowhere.example"), 1);
  // Two resolves with two attempts each make 4 queries. Had the fallback been cached, the count
  // would have stayed at 2.
  EXPECT_EQ(primary.query_count(), 4);  // asked again: nothing was cached
}

// A secondary that is not configured does not weaken the verdict: the primary's denial alone gives
// 0, and the text has no part for a second server.
TEST_F(ResolverTest, EmptySecondaryAndPrimaryNxdomainIsDefinite) {
  ScriptedDnsServer primary(RcodeScript(3));
  Init(primary.spec(), "");
  EXPECT_EQ(Resolve("user@nowhere.example"), 0);
  EXPECT_EQ(std::string(result), Composed(Msg(83)));
}

TEST_F(ResolverTest, ServerErrorsAreNotDefinite) {
  struct Case {
    int rcode;
    std::string text;
  };
  char unknown[300];
  platform::FormatText(unknown, sizeof unknown, Msg(86).c_str(), 9);
  // Each code goes with its own text; 9 has none and is expected in the general text 86 with the
  // number filled in.
  const Case cases[] = {{1, Msg(81)}, {2, Msg(82)}, {4, Msg(84)}, {5, Msg(85)}, {9, unknown}};
  for (const Case& c : cases) {
    ScriptedDnsServer primary(RcodeScript(c.rcode)), secondary(RcodeScript(3));
    DNSClient one;
    Init(one, primary.spec(), secondary.spec());
    char text[DNSClient::kResultTextSize] = "";
    // The secondary denies the domain in every case, yet the result is -1: as long as one server
    // reports an error of its own, the denial is not taken as definite.
    EXPECT_EQ(one.Resolve("user@example.org", text), -1) << c.rcode;
    EXPECT_EQ(std::string(text), Composed(c.text, Msg(83))) << c.rcode;
  }
}

TEST_F(ResolverTest, PrimaryFailureIsKeptWhenTheSecondarySucceeds) {
  ScriptedDnsServer primary(RcodeScript(2)), secondary(MxScript({{10, "mx.example.org"}}));
  Init(primary.spec(), secondary.spec());
  ASSERT_EQ(Resolve("user@example.org"), 1);
  // The primary's error stays in the text even though the return value is a success, so a text
  // that is not empty does not mean that Resolve failed.
  EXPECT_EQ(std::string(result), Composed(Msg(82)));
  EXPECT_EQ(relays(), (Relays{{"mx.example.org", 10}}));
  // The secondary's answer is cached like any other.
  Relays cached;
  char* r[100];
  uint16_t p[100];
  ASSERT_EQ(dnsCache.Lookup("x@example.org", r, p), 1);
  delete[] r[0];
}

TEST_F(ResolverTest, AnswerWithoutRecordsMakesTheDomainItsOwnRelay) {
  ScriptedDnsServer dns([](const Query& q, int) { return Action::Reply(ReplyBuilder(q).Build()); });
  Init(dns.spec(), "");
  // A good reply with no records at all leads to the domain as its own relay, with the same
  // preference 256 as an address record.
  ASSERT_EQ(Resolve("user@example.org"), 1);
  EXPECT_EQ(relays(), (Relays{{"example.org", 256}}));

  // A one-character domain is not taken as its own relay.
  DNSClient one;
  Init(one, dns.spec(), "");
  char text[DNSClient::kResultTextSize];
  // The same empty reply for the domain "x" gives 0 and text 406 in place of a relay.
  EXPECT_EQ(one.Resolve("user@x", text), 0);
  EXPECT_EQ(std::string(text), Composed(Msg(406)));
}

TEST_F(ResolverTest, AnswersWithoutUsableRecordsMeanNotFound) {
  // TXT records only: a good reply without mail servers.
  ScriptedDnsServer dns([](const Query& q, int) { return Action::Reply(ReplyBuilder(q).Txt("a").Txt("b").Build()); });
  DNSClient one;
  Init(one, dns.spec(), "");
  char text[DNSClient::kResultTextSize] = "";
  // Records that are present but name no mail host differ from an empty reply: the domain is not
  // used as its own relay, and not_found is set. The query count of 2 shows that the server was
  // asked again before this was accepted.
  EXPECT_EQ(one.Resolve("user@example.org", text), 0);
  EXPECT_EQ(std::string(text), Composed(Msg(406)));
  EXPECT_EQ(one.not_found, 1);
  EXPECT_STREQ(verdict::ReasonName(one.dns_reason), "no_mail_servers");
  EXPECT_EQ(dns.query_count(), 2);
}

// Mended: an MX answer whose names or records cannot be read was "no mail
// server" (Not exist (DNS)); it is no answer at all, and is not cached.
TEST_F(ResolverTest, RepliesThatCannotBeReadAreNoAnswer) {
  auto looping = [](const Query& q, int) {
    ReplyBuilder b(q);
    Bytes rdata = {0, 10, 0xC0, 0};
    const size_t at = b.Size() + 12 + 2;  // where the exchange name begins
    rdata[2] = static_cast<uint8_t>(0xC0 | (at >> 8));
    rdata[3] = static_cast<uint8_t>(at & 0xFF);
    return Action::Reply(b.Record(15, rdata).Build());
  };
  // The pointer C1 FF leads to offset 511, far beyond the end of this short reply.
  auto past_the_end = [](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Record(15, Bytes{0, 10, 0xC1, 0xFF}).Build());
  };
  auto cut_short = [](const Query& q, int) {
    Bytes b = ReplyBuilder(q).Mx(10, "mx.example.org").Build();
    b.resize(b.size() - 5);  // the exchange name loses its end
    return Action::Reply(b);
  };
  // The header announces three answers while the reply holds one.
  auto promises_more = [](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Mx(10, "mx.example.org").AnswerCount(3).Build());
  };
  // Twenty labels of one letter, "a.a." and so on. Dropping the first two characters further down
  // leaves nineteen, so the two cases lie on either side of the limit.
  std::string twenty = "a";
  for (int i = 1; i < 20; ++i) twenty += ".a";
  const std::vector<std::pair<const char*, scripted_dns::Script>> scripts = {
      {"pointer loop", looping},       {"pointer past the end", past_the_end},
      {"record cut short", cut_short}, {"answers promised, not held", promises_more},
      {"twenty steps", MxScript({{10, twenty}})},
  };
  for (const auto& [name, script] : scripts) {
    SCOPED_TRACE(name);
    // Every script resolves the same address, so the cache is emptied to keep one case from
    // answering for the next.
    dnsCache.Flush();
    ScriptedDnsServer dns(script);
    DNSClient one;
    Init(one, dns.spec(), "");
    char text[DNSClient::kResultTextSize] = "";
    // In contrast to the reply with only TXT records, this is -1 with not_found at 0: a reply that
    // cannot be read says nothing about the domain.
    EXPECT_EQ(one.Resolve("user@example.org", text), -1);
    EXPECT_EQ(std::string(text), Composed(Msg(570)));
    EXPECT_EQ(one.not_found, 0);
    EXPECT_STREQ(verdict::ReasonName(one.dns_reason), "dns_failure");
    EXPECT_EQ(dns.query_count(), 2);
    char* cached[DNSClient::kMaxRelays] = {};
    uint16_t prefs[DNSClient::kMaxRelays] = {};
    EXPECT_EQ(dnsCache.Lookup("user@example.org", cached, prefs), 0);
  }
  // Nineteen steps are fine.
  ScriptedDnsServer ok(MxScript({{10, twenty.substr(2)}}));
  Init(ok.spec(), "");
  ASSERT_EQ(Resolve("user@example.org"), 1);
  EXPECT_EQ(relays()[0].first, twenty.substr(2));
}

// The record data is preference 0 followed by a single zero byte, the root name, which is the
// standard way to declare that a domain takes no mail. The answer is definite, so the result is 0
// and even DirectDelivery adds no relay.
TEST_F(ResolverTest, ANullMxSaysTheDomainAcceptsNoMail) {
  settings.DirectDelivery = 1;  // and it is not tried as its own mail host
  ScriptedDnsServer dns([](const Query& q, int) { return Action::Reply(ReplyBuilder(q).Record(15, Bytes{0, 0, 0}).Build()); });
  Init(dns.spec(), "");
  EXPECT_EQ(Resolve("user@example.org"), 0);
  EXPECT_EQ(std::string(result), Composed(Msg(568)));
  EXPECT_STREQ(verdict::ReasonName(client.dns_reason), "null_mx");
  EXPECT_EQ(client.relay_count, 0);
}

// Answers MX queries over TCP on 127.0.0.1:`port` (RFC 7766 framing) with
// `reply(query)`, one connection at a time, until destroyed.
class TcpDnsResponder {
 public:
  // Opens the listener and starts the thread only if that worked. A port already in use leaves
  // ok() false, which the caller has to check, as the test below does before trying another pair.
  TcpDnsResponder(uint16_t port, std::function<Bytes(const Bytes&)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  // On Linux, shutting down the listening socket makes a blocked accept fail, which ends Serve;
  // the join then keeps the members alive until the thread is done with them. A responder that
  // never listened has no thread to join.
  ~TcpDnsResponder() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return ok_; }
  int connections() const { return connections_.load(); }

 private:
  // Takes one query from each connection, answers it and closes. A query that ends early gets no
  // reply, but the loop goes on with the next connection.
  void Serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Counted on accept, before anything is read, so connections() includes connections that
      // sent no usable query.
      ++connections_;
      uint8_t len[2];
      if (::recv(c, len, 2, MSG_WAITALL) == 2) {
        // DNS over TCP puts a length of two bytes, high byte first, before each message: 00 1D
        // announces 29 bytes. The reply is framed in the same way.
        Bytes q((len[0] << 8) | len[1]);
        if (::recv(c, q.data(), q.size(), MSG_WAITALL) == static_cast<ssize_t>(q.size())) {
          Bytes r = reply_(q);
          Bytes framed = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size() & 0xFF)};
          framed.insert(framed.end(), r.begin(), r.end());
          ::send(c, framed.data(), framed.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }
  std::function<Bytes(const Bytes&)> reply_;
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<int> connections_{0};
  std::thread thread_;
};

uint16_t PortOf(const std::string& spec) { return static_cast<uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))); }

TEST_F(ResolverTest, ATruncatedReplyIsAskedAgainOverTcp) {
  // Over UDP: TC set and no records. Over TCP: the whole answer. The TCP
  // port is the scripted server's UDP port, so a pair is tried until both
  // are free.
  std::unique_ptr<ScriptedDnsServer> dns;
  std::unique_ptr<TcpDnsResponder> tcp;
  // The UDP server picks the port and TCP must then get the same number, which another program may
  // hold. Each failed try drops the responder and makes a new pair, up to 20 times.
  for (int attempt = 0; attempt < 20 && (tcp == nullptr || !tcp->ok()); ++attempt) {
    tcp.reset();
    dns = std::make_unique<ScriptedDnsServer>([](const Query& q, int) {
      Bytes b = ReplyBuilder(q).Build();
      // Byte 2 is the first flags byte of the DNS header, and 0x02 in it is the TC bit, which
      // marks the reply as cut.
      b[2] |= 0x02;
      return Action::Reply(b);
    });
    tcp = std::make_unique<TcpDnsResponder>(PortOf(dns->spec()), [](const Bytes& q) {
      scripted_dns::Query query = scripted_dns::ParseQuery(q.data(), q.size());
      return ReplyBuilder(query).Mx(20, "mx2.example.org").Mx(10, "mx1.example.org").Build();
    });
  }
  ASSERT_TRUE(tcp->ok());
  Init(dns->spec(), "");
  // The two relays can only have come over TCP, since the UDP reply holds none, and they are
  // sorted like any other answer.
  ASSERT_EQ(Resolve("user@example.org"), 2);
  EXPECT_EQ(relays(), (Relays{{"mx1.example.org", 10}, {"mx2.example.org", 20}}));
  EXPECT_EQ(tcp->connections(), 1);
  EXPECT_EQ(log.Count(Msg(569)), 1);
}

TEST_F(ResolverTest, ATruncatedReplyWithoutTcpIsNoAnswerNotItsOwnRelay) {
  // Before: a cut reply without records made the domain its own relay and
  // stayed cached. Now, when TCP gives nothing, there is no answer.
  ScriptedDnsServer dns([](const Query& q, int) {
    Bytes b = ReplyBuilder(q).Build();
    b[2] |= 0x02;
    return Action::Reply(b);
  });
  Init(dns.spec(), "");  // nothing listens on the TCP port
  // Without the TC bit the same empty reply would make example.org its own relay, as an earlier
  // test shows. The bit alone turns the result into -1.
  EXPECT_EQ(Resolve("user@example.org"), -1);
  EXPECT_EQ(client.relay_count, 0);
  EXPECT_STREQ(verdict::ReasonName(client.dns_reason), "dns_failure");
  char* cached[DNSClient::kMaxRelays] = {};
  uint16_t prefs[DNSClient::kMaxRelays] = {};
  EXPECT_EQ(dnsCache.Lookup("user@example.org", cached, prefs), 0);
}

TEST_F(ResolverTest, CorruptRepliesAreRetriedOnce) {
  // First a reply with the identifier's bytes swapped: it answers no query
  // of the exchange, so it is dropped and the exchange, once its wait is
  // over, sends again; the server's second reply is good.
  platform::VirtualClock clock(1000);
  ScriptedDnsServer dns([](const Query& q, int n) {
    Bytes good = ReplyBuilder(q).Mx(10, "mx.example.org").Build();
    if (n == 0) {
      Query swapped = q;
      std::swap(swapped.id_bytes[0], swapped.id_bytes[1]);
      // With two equal bytes the swap changes nothing, so one bit is flipped: 41 41 becomes 40 41.
      // The reply's identifier is then wrong in any case.
      if (swapped.id_bytes[0] == swapped.id_bytes[1]) swapped.id_bytes[0] ^= 1;
      return Action::Reply(ReplyBuilder(swapped).Mx(10, "forged.example.org").Build());
    }
    return Action::Reply(good);
  });
  Init(dns.spec(), "");
  int r = 0;
  // The condition is true only between the first query and the second, the span in which the wait
  // for a proper reply has to run out.
  ASSERT_TRUE(dns_test::RunPumped<int>(
      clock, [&] { return Resolve("user@example.org"); }, [&] { return dns.query_count() == 1; }, &r));
  ASSERT_EQ(r, 1);
  EXPECT_EQ(relays(), (Relays{{"mx.example.org", 10}}));
  // Texts 94 and 93 follow each other without a 97 between them: the second send belongs to the
  // same attempt, so a dropped reply does not use up the attempt.
  EXPECT_EQ(log.lines(), (Lines{Msg(91), MsgS(96, dns.spec()), Msg(92), Msg(93), Msg(94), Msg(93)}));

  // A cut reply is corrupt: the attempt fails and the server is tried again.

  ScriptedDnsServer short_reply([](const Query& q, int) {
    Bytes cut = ReplyBuilder(q).Build();
    // One byte less than the 12 bytes of a DNS header.
    cut.resize(11);
    return Action::Reply(cut);
  });
  DNSClient one;
  Init(one, short_reply.spec(), "", 1);
  char text[DNSClient::kResultTextSize] = "";
  EXPECT_EQ(one.Resolve("user@example.org", text), -1);
  EXPECT_EQ(std::string(text), Composed(Msg(405)));
  // One send in each of the two attempts. Unlike a reply with a foreign identifier, a cut one ends
  // its attempt at once and is not followed by the remaining sends.
  EXPECT_EQ(short_reply.query_count(), 2);
}

TEST_F(ResolverTest, RepliesFromStrangersAreDropped) {
  // Before each proper reply, a forged one with the right identifier from
  // another port and from another address.
  ScriptedDnsServer dns([](const Query& q, int) {
    Bytes forged = ReplyBuilder(q).Mx(1, "evil.example.net").Build();
    // Both forged replies go out before the real one and offer preference 1. If either were
    // accepted, evil.example.net would show up in the relay list.
    Action a = Action::Reply(forged, Datagram::kStrangerPort);
    a.Then(forged, Datagram::kStrangerAddress);
    a.Then(ReplyBuilder(q).Mx(10, "mx.example.org").Build());
    return a;
  });
  Init(dns.spec(), "");
  ASSERT_EQ(Resolve("user@example.org"), 1);
  EXPECT_EQ(relays(), (Relays{{"mx.example.org", 10}}));
}

TEST_F(ResolverTest, OnlyStrangersAnswerMeansNoAnswer) {
  platform::VirtualClock clock(1000);
  ScriptedDnsServer dns([](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Mx(1, "evil.example.net").Build(),
                         Datagram::kStrangerPort);
  });
  Init(dns.spec(), "");
  int r = 0;
  ASSERT_TRUE(dns_test::RunPumped<int>(
      clock, [&] { return Resolve("user@example.org"); }, [] { return true; }, &r));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(client.relay_count, 0);
  // Text 404 is the one a silent server gets as well: replies from the wrong sender count as no
  // reply at all.
  EXPECT_EQ(std::string(result), Composed(Msg(404)));
  // Every send still went to the server: a stranger never becomes the peer.
  EXPECT_TRUE(dns.WaitForQueries(10, std::chrono::milliseconds(5000)));
  // Two attempts of five sends each, the full number for a server that gives no usable answer.
  EXPECT_EQ(dns.query_count(), 10);
}

TEST_F(ResolverTest, SilentPrimaryAndNxdomainSecondaryIsNotDefinite) {
  platform::VirtualClock clock(5000);
  ScriptedDnsServer primary(SilentScript()), secondary(RcodeScript(3));
  Init(primary.spec(), secondary.spec());
  int r = 0;
  // The condition holds until the secondary gets its first query, which covers the whole time
  // spent waiting for the silent primary.
  ASSERT_TRUE(dns_test::RunPumped<int>(
      clock, [&] { return Resolve("user@example.org"); },
      [&] { return secondary.query_count() == 0; }, &r));
  // The secondary denies the domain, but the primary never spoke, so the result stays open.
  EXPECT_EQ(r, -1);
  EXPECT_EQ(std::string(result), Composed(Msg(404), Msg(83)));
  EXPECT_TRUE(primary.WaitForQueries(10, std::chrono::milliseconds(5000)));
  EXPECT_EQ(primary.query_count(), 10);
  EXPECT_EQ(secondary.query_count(), 2);
  // 2 attempts x 5 sends x 12 s on the primary.
  EXPECT_GE(static_cast<uint32_t>(clock.Now() - 5000), 120000u);

  Lines expected = {Msg(91)};
  for (const auto& l : SilentServerLines(primary.spec())) expected.push_back(l);
  expected.push_back(Msg(404));
  expected.push_back(MsgS(96, secondary.spec()));
  // The secondary answers each send, so neither attempt has a 94, and 97 stands between the two.
  for (const char* l : {"92", "93", "97", "92", "93"}) expected.push_back(Msg(std::stoi(l)));
  expected.push_back(Msg(83));
  EXPECT_EQ(log.lines(), expected);
}

TEST_F(ResolverTest, BothServersSilent) {
  // The count starts 65536 ms before it wraps. With waits of 12 seconds that falls into the sixth
  // send to the primary, so a deadline compared without regard to the wrap would end that wait too
  // early or not at all.
  platform::VirtualClock clock(0xFFFF0000u);  // the tick count wraps meanwhile
  ScriptedDnsServer primary(SilentScript()), secondary(SilentScript());
  Init(primary.spec(), secondary.spec());
  int r = 0;
  ASSERT_TRUE(dns_test::RunPumped<int>(
      clock, [&] { return Resolve("user@example.org"); }, [] { return true; }, &r));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(std::string(result), Composed(Msg(404), Msg(404)));
  EXPECT_TRUE(primary.WaitForQueries(10, std::chrono::milliseconds(5000)));
  EXPECT_EQ(primary.query_count(), 10);
  EXPECT_TRUE(secondary.WaitForQueries(10, std::chrono::milliseconds(5000)));
  EXPECT_EQ(secondary.query_count(), 10);
}

TEST_F(ResolverTest, AReplyIsReadWithoutWaitingForTheClock) {
  // With the clock frozen, a prompt reply is still read: the wait ends
  // when the datagram arrives, not at a poll a second later.
  platform::VirtualClock clock(42);
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}}));
  Init(dns.spec(), "");
  // If the reply were only looked at after some time had passed, this call would not return, since
  // nothing moves the clock.
  ASSERT_EQ(Resolve("user@example.org"), 1);
  EXPECT_EQ(clock.Now(), 42u);
}

TEST_F(ResolverTest, StopDuringTheWaitEndsResolveForGood) {
  platform::VirtualClock clock(0);  // frozen: only the stop can end the wait
  ScriptedDnsServer dns(SilentScript());
  Init(dns.spec(), "");
  // Starts at 99, a value none of the expected results has, so a result that was never stored is
  // noticed.
  std::atomic<int> r{99};
  std::thread worker([&] { r = Resolve("user@example.org"); });
  // Stopping only after the send has been logged makes the stop fall into the exchange and not
  // before it begins.
  ASSERT_TRUE(log.WaitFor(Msg(93), 1, kWait));
  client.Stop();
  worker.join();
  EXPECT_EQ(r.load(), 0);
  EXPECT_EQ(clock.Now(), 0u);
  EXPECT_EQ(log.lines().back(), Msg(93));  // nothing after the stop

  // Every later resolve returns 0 at once, without traffic: it logs
  // nothing, so it never got as far as a query.
  ASSERT_TRUE(dns.WaitForQueries(1, kWait));
  client.Release();
  // A stop lasts for the life of the client: neither Release nor another Init lifts it. The cache
  // is switched off here, so a cached answer cannot be the reason for the missing traffic.
  client.Init(dns.spec().c_str(), "", LogCapture::Callback, &log, 1);
  const size_t logged = log.lines().size();
  EXPECT_EQ(Resolve("user@example.org"), 0);
  EXPECT_EQ(log.lines().size(), logged);
  EXPECT_EQ(dns.query_count(), 1);
}

TEST_F(ResolverTest, StopDuringTheProxyHandshakeEndsResolve) {
  // The proxy takes the connection and the greeting, then says nothing: the
  // worker waits inside the UDP ASSOCIATE handshake, where only the stop can
  // end it.
  sim::TcpScriptServer proxy;
  // The proxy reads the greeting and never answers it, so the handshake cannot finish by itself.
  proxy.AddScript(sim::Script().Expect(sim::socks5::Greeting(false)).Silent());
  ASSERT_TRUE(proxy.Start());
  settings.UseSocks5 = 1;
  settings.UseMapping = 0;
  settings.Socks5Auth = 0;
  snprintf(settings.Socks5Addr, sizeof settings.Socks5Addr, "127.0.0.1");
  settings.Socks5Port = proxy.port();
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}}));
  Init(dns.spec(), "");
  // A thread cannot be joined with a time limit, so the result passes through a future, which can
  // be waited for up to kWait.
  std::promise<int> done;
  std::future<int> result_of = done.get_future();
  std::thread worker([&] { done.set_value(Resolve("user@example.org")); });
  // Stopping before the connection exists would test a different path, so the test first waits
  // until the proxy has it.
  ASSERT_TRUE(proxy.WaitForConnections(1));
  client.Stop();
  const bool ended = result_of.wait_for(kWait) == std::future_status::ready;
  proxy.Stop();  // frees a worker the stop missed
  worker.join();
  EXPECT_TRUE(ended);
  EXPECT_EQ(result_of.get(), 0);
  // The handshake was never completed, so no query may have gone out, through the proxy or around
  // it.
  EXPECT_EQ(dns.query_count(), 0);
}

TEST_F(ResolverTest, StateRules) {
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}}));
  // Not initialised.
  EXPECT_EQ(Resolve("user@example.org"), 0);
  EXPECT_EQ(std::string(result), Msg(401));

  Init(dns.spec(), "");
  ASSERT_EQ(Resolve("user@example.org"), 1);
  // Resolved: a second resolve is refused; Init changes nothing.
  EXPECT_EQ(Resolve("user@example.org"), 0);
  // The same text 401 as for a client without Init: Resolve accepts a client only between Init and
  // its first success.
  EXPECT_EQ(std::string(result), Msg(401));
  // These arguments would replace the server and the log callback if Init took them; the old
  // server and the relay list must still be there afterwards.
  client.Init("127.0.0.1:1", "", nullptr, nullptr, 0);
  EXPECT_EQ(std::string(client.primary_dns), dns.spec());
  EXPECT_EQ(client.relay_count, 1);
  client.Release();
  EXPECT_EQ(client.dns_state, kDnsIdle);
  client.Release();  // twice is harmless
}

TEST_F(ResolverTest, BadAddressesAndMissingServers) {
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}}));
  // An empty label inside the domain, no at sign at all, and an empty label at its start. Each is
  // turned down with text 403 before a query is sent.
  for (const char* bad : {"user@exa..mple.org", "no-at-sign.org", "user@.example.org"}) {
    DNSClient one;
    Init(one, dns.spec(), "");
    char text[DNSClient::kResultTextSize] = "";
    EXPECT_EQ(one.Resolve(bad, text), -1) << bad;
    EXPECT_EQ(std::string(text), Composed(Msg(403))) << bad;
  }
  EXPECT_EQ(dns.query_count(), 0);

  // With both server texts empty there is nobody to ask. That gives -1 with text 408, not a
  // definite answer about the domain.
  Init("", "");
  EXPECT_EQ(Resolve("user@example.org"), -1);
  EXPECT_EQ(std::string(result), Composed(Msg(408)));
}

TEST_F(ResolverTest, EveryExchangeHasItsOwnIdentifierAndPort) {
  ScriptedDnsServer dns(RcodeScript(2));
  std::set<int> ids, ports;
  // Six clients, each asking twice because of the error code, make the 12 queries expected below.
  // The answers are errors, so nothing is cached that could save a later client its query.
  for (int i = 0; i < 6; ++i) {
    DNSClient one;
    Init(one, dns.spec(), "");
    char text[DNSClient::kResultTextSize];
    one.Resolve("user@example.org", text);
  }
  const auto queries = dns.queries();
  ASSERT_EQ(queries.size(), 12u);
  for (const Query& q : queries) {
    // The byte order does not matter here, because the values are only compared with each other.
    ids.insert(q.id_bytes[0] | (q.id_bytes[1] << 8));
    ports.insert(q.source_port);
  }
  // Twelve draws of 16 bits: a repeat would be a one-in-a-thousand event.
  EXPECT_GE(ids.size(), 11u);
  // One repeated port among the twelve is tolerated, as with the identifiers.
  EXPECT_GE(ports.size(), 11u);
  EXPECT_EQ(ports.count(1222), 0u);
}

TEST_F(ResolverTest, UseMappingKeepsDnsOffTheProxy) {
  settings.UseSocks5 = 1;
  // With this set the query goes out directly even though UseSocks5 is on, so the dead proxy port
  // below is never noticed.
  settings.UseMapping = 1;
  strcpy(settings.Socks5Addr, "127.0.0.1");
  settings.Socks5Port = 9;  // nothing listens there
  ScriptedDnsServer dns(MxScript({{10, "mx.example.org"}}));
  Init(dns.spec(), "");
  ASSERT_EQ(Resolve("user@example.org"), 1);
  EXPECT_EQ(dns.query_count(), 1);

  // Without UseMapping the proxy is used, and its absence is an error.
  settings.UseMapping = 0;
  DNSClient proxied;
  Init(proxied, dns.spec(), "");
  char text[DNSClient::kResultTextSize] = "";
  // A different domain from the one above, because example.org is now in the cache and would be
  // answered without touching the proxy.
  EXPECT_EQ(proxied.Resolve("user@example.com", text), -1);
  EXPECT_EQ(dns.query_count(), 1);
  // The error of the failed proxy connection must be inside the quotes; a composed text with
  // nothing between them does not count.
  EXPECT_NE(std::string(text), Composed(""));
}

}  // namespace

namespace {

// The counterpart of the silent primary: here the denial comes first and the silence second, and
// the result must be just as open. Neither server's denial is enough while the other one is
// configured and unheard.
TEST_F(ResolverTest, NxdomainPrimaryAndSilentSecondaryIsNotDefinite) {
  platform::VirtualClock clock(7);
  ScriptedDnsServer primary(RcodeScript(3)), secondary(SilentScript());
  Init(primary.spec(), secondary.spec());
  int r = 0;
  ASSERT_TRUE(dns_test::RunPumped<int>(
      clock, [&] { return Resolve("user@example.org"); }, [] { return true; }, &r));
  EXPECT_EQ(r, -1);
  EXPECT_EQ(std::string(result), Composed(Msg(83), Msg(404)));
  EXPECT_TRUE(secondary.WaitForQueries(10, std::chrono::milliseconds(5000)));
  EXPECT_EQ(secondary.query_count(), 10);
}

TEST_F(ResolverTest, ThroughTheSocks5ProxyWithLogin) {
  sim::TcpScriptServer proxy;
  sim::socks5::ProxyOptions options;
  options.login = "dnsuser";
  options.password = "secret";
  // The first client needs a single connection, as is checked below; the further scripts are there
  // for the client that is refused afterwards.
  for (int i = 0; i < 4; ++i) proxy.AddScript(sim::socks5::ProxyScript(options));
  ASSERT_TRUE(proxy.Start());
  settings.UseSocks5 = 1;
  settings.UseMapping = 0;
  settings.Socks5Auth = 1;
  const std::string spec = proxy.spec();
  snprintf(settings.Socks5Addr, sizeof settings.Socks5Addr, "127.0.0.1");
  settings.Socks5Port = std::stoi(spec.substr(spec.find(':') + 1));
  snprintf(settings.Socks5Login, sizeof settings.Socks5Login, "dnsuser");
  snprintf(settings.Socks5Password, sizeof settings.Socks5Password, "secret");

  ScriptedDnsServer dns(MxScript({{20, "mx2.example.org"}, {10, "mx1.example.org"}}));
  Init(dns.spec(), "");
  ASSERT_EQ(Resolve("user@example.org"), 2);
  EXPECT_EQ(relays(), (Relays{{"mx1.example.org", 10}, {"mx2.example.org", 20}}));
  // One proxy connection carries the whole exchange, while the query still arrives at the scripted
  // DNS server.
  EXPECT_EQ(proxy.connections(), 1);
  ASSERT_EQ(dns.query_count(), 1);
  EXPECT_EQ(dns.queries()[0].name, "example.org");

  // A wrong password: the proxy refuses, the exchange fails with its text.
  client.Release();
  snprintf(settings.Socks5Password, sizeof settings.Socks5Password, "wrong");
  DNSClient refused;
  Init(refused, dns.spec(), "");
  char text[DNSClient::kResultTextSize] = "";
  // Another domain again, so that the answer cached by the first client cannot hide the refusal.
  EXPECT_EQ(refused.Resolve("user@example.net", text), -1);
  EXPECT_EQ(std::string(text), Composed(Msg(525)));
  // Still 1: a client whose login is refused must not fall back to asking the server directly.
  EXPECT_EQ(dns.query_count(), 1);
  proxy.Stop();
}

// ------------------------------------- closed ports and undiallable names

constexpr uint32_t kMsgDown = 407;
// Logged for an exchanger name that is left out; MsgS fills in the name in its escaped form.
constexpr uint32_t kMsgSkippedName = 545;

std::string ClosedUdpSpec() {
  return "127.0.0.1:" + std::to_string(transport_test::ClosedPort(SOCK_DGRAM));
}

// Resolves `address` on a thread of its own; false (after stopping the
// client) when it does not return within kWait.
bool ResolvesPromptly(DNSClient& c, char* text, const std::string& primary, const std::string& secondary,
                      const char* address, LogCapture* log, int* relays) {
  c.Init(primary.c_str(), secondary.c_str(), LogCapture::Callback, log, 1);
  // The lambda works on the caller's client and text by reference, so this function must not
  // return before the task has ended.
  auto resolved = std::async(std::launch::async, [&] { return c.Resolve(address, text); });
  if (resolved.wait_for(kWait) != std::future_status::ready) {
    c.Stop();
    // Waits for the stopped Resolve to return; its result is dropped, because the caller only
    // learns that it took too long.
    resolved.get();
    return false;
  }
  *relays = resolved.get();
  return true;
}

TEST_F(ResolverTest, AClosedPortFailsAtOnceAndTheSecondaryIsAsked) {
  ScriptedDnsServer secondary(MxScript({{10, "mx.example.org"}}));
  ASSERT_TRUE(secondary.ok());
  const std::string dead = ClosedUdpSpec();
  int n = 0;
  // The clock is the real one here. A single wait for a silent server lasts 12 seconds, longer
  // than the 5 of kWait, so treating the closed port as silence would fail this line.
  ASSERT_TRUE(ResolvesPromptly(client, result, dead, secondary.spec(), "user@example.org", &log, &n))
      << "a closed port was waited for as a silent server";
  EXPECT_EQ(n, 1);
  EXPECT_EQ(relays(), (Relays{{"mx.example.org", 10}}));
  EXPECT_EQ(log.Count(Msg(94)), 0);  // no send of the dead server went unanswered
  EXPECT_EQ(log.Count(MsgS(96, dead)), 1);
  // The dead primary costs no second round: the secondary is asked once and its first reply is
  // used.
  EXPECT_EQ(secondary.query_count(), 1);
}

TEST_F(ResolverTest, TwoClosedPortsGiveTheDownTextForBoth) {
  int n = 0;
  ASSERT_TRUE(ResolvesPromptly(client, result, ClosedUdpSpec(), ClosedUdpSpec(), "user@example.org", &log, &n));
  EXPECT_EQ(n, -1);
  // A port that refuses gets its own text, different from 404 for a server that stays silent,
  // although the return value is -1 for both.
  EXPECT_EQ(std::string(result), Composed(Msg(kMsgDown), Msg(kMsgDown)));
  EXPECT_EQ(log.Count(Msg(94)), 0);
}

// Three of the five exchangers are no dialable hosts: one carries a port, one is a bare number and
// one contains a line break. They are dropped one by one, and the two others keep their
// preferences and order.
TEST_F(ResolverTest, HostTextsThatAreNoNamesAreSkippedAndLoggedEscaped) {
  ScriptedDnsServer dns(MxScript({{10, "127.0.0.1:26999"},
                                  {20, "2130706433"},
                                  {30, "mx\r\nQUIT"},
                                  {40, "mx.example.org"},
                                  {50, "192.0.2.7"}}));
  ASSERT_TRUE(dns.ok());
  int n = 0;
  ASSERT_TRUE(ResolvesPromptly(client, result, dns.spec(), "", "user@example.org", &log, &n));
  EXPECT_EQ(n, 2);
  EXPECT_EQ(relays(), (Relays{{"mx.example.org", 40}, {"192.0.2.7", 50}}));
  EXPECT_EQ(log.Count(MsgS(kMsgSkippedName, "127.0.0.1:26999")), 1);
  EXPECT_EQ(log.Count(MsgS(kMsgSkippedName, "2130706433")), 1);
  // Carriage return and line feed come out as \x0D and \x0A, so a name from a reply cannot begin a
  // line of its own in the log.
  EXPECT_EQ(log.Count(MsgS(kMsgSkippedName, "mx\\x0D\\x0AQUIT")), 1);
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
  }
}

TEST_F(ResolverTest, AnAnswerOfOnlyUndiallableNamesHoldsNoRelay) {
  ScriptedDnsServer dns(MxScript({{10, "127.0.0.1:25"}}));
  ASSERT_TRUE(dns.ok());
  dnsCache.Flush();
  // Set to a value that the check below rejects, so the -1 must really come from Resolve.
  int n = 1;
  ASSERT_TRUE(ResolvesPromptly(client, result, dns.spec(), "", "user@example.org", &log, &n));
  // Exchangers were named, just none that can be dialled: no answer, never a
  // definite "no mail servers" for the domain, and nothing cached.
  EXPECT_EQ(n, -1);
  EXPECT_EQ(client.relay_count, 0);
  EXPECT_EQ(client.not_found, 0);
  EXPECT_STREQ(verdict::ReasonName(client.dns_reason), "dns_failure");
  char* cached[DNSClient::kMaxRelays] = {};
  uint16_t prefs[DNSClient::kMaxRelays] = {};
  EXPECT_EQ(dnsCache.Lookup("user@example.org", cached, prefs), 0);
}

struct NameCase {
  const char* label;
  // A string with its own length, because one case has a zero byte in the middle of the name.
  std::string name;
  bool diallable;
};

// What a failure and the test list show of the case.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }

// Checks the rule for names by itself, without a server; the resolver tests above show what
// happens to names that fail it.
class ExchangerNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(ExchangerNameTest, IsDialledOnlyWhenItIsAHostNameOrADottedAddress) {
  const NameCase& c = GetParam();
  // The length is passed along with the pointer, so the text after a zero byte is judged too:
  // "mx", a zero byte and ".org" is refused as a whole.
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

// Line breaks, control bytes and bytes above ASCII become \x and two hex digits. The backslash is
// escaped as well, to \x5C, so a backslash in the output always begins an escape.
TEST(ShowUntrustedText, EscapesControlAndHighBytesAndFitsTheBuffer) {
  char out[64];
  const std::string text = std::string("a\r\nb\\c\x01\xff", 8);
  dns::ShowUntrustedText(text.data(), text.size(), out, sizeof out);
  EXPECT_STREQ(out, "a\\x0D\\x0Ab\\x5Cc\\x01\\xFF");
  // The letter takes one byte, the next escape four and the final zero one, which makes 6 for a
  // buffer of 5. The output therefore stops after "a" and is still terminated.
  char small[5];
  dns::ShowUntrustedText(text.data(), text.size(), small, sizeof small);
  EXPECT_STREQ(small, "a");  // the next piece, \x0D, does not fit whole
}

}  // namespace
