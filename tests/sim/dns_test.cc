// The world's DNS answers: byte by byte through AnswerQuery, and over UDP
// through a running world.
#include <gtest/gtest.h>

#include <chrono>

#include "sim/world/dns_responder.h"
#include "sim/world/mail_world.h"
#include "sim/world/world_json.h"
#include "tests/sim/sim_clients.h"

namespace mailsim {
namespace {

using mailsim_test::BuildQuery;
using mailsim_test::ParsedReply;
using mailsim_test::ParseReply;

class DnsAnswers : public testing::Test {
 protected:
  void SetUp() override {
    WorldSpec spec;
    std::string error;
    ASSERT_TRUE(LoadWorldFile(MAILSIM_EXAMPLE_WORLD, &spec, &error)) << error;
    DomainSpec many;  // more MX records than fit in 512 bytes
    many.name = "many.test";
    for (int i = 0; i < 60; ++i) {
      many.mx.push_back(
          MxSpec{static_cast<uint16_t>(i), "127.0.1." + std::to_string(i + 2), "", true});
    }
    spec.domains.push_back(many);
    world_ = World::Build(spec, &error);
    ASSERT_TRUE(world_) << error;
  }

  ParsedReply Ask(const std::string& name, uint16_t type, uint16_t klass = 255,
                  DnsReply* raw = nullptr) {
    std::vector<uint8_t> q = BuildQuery(0x34, 0x12, name, type, klass);
    DnsReply reply = AnswerQuery(*world_, q.data(), q.size());
    if (raw) *raw = reply;
    EXPECT_TRUE(reply.send) << name;
    return ParseReply(reply.bytes);
  }

  std::shared_ptr<const World> world_;
};

TEST_F(DnsAnswers, MxAnswerHasTheShapeClientsRelyOn) {
  std::vector<uint8_t> q = BuildQuery(0x34, 0x12, "Alpha.Test", 15);
  DnsReply reply = AnswerQuery(*world_, q.data(), q.size());
  ASSERT_TRUE(reply.send);
  const std::vector<uint8_t>& m = reply.bytes;
  ParsedReply r = ParseReply(m);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.id0, 0x34);  // the ID bytes come back in the order they went
  EXPECT_EQ(r.id1, 0x12);
  EXPECT_EQ(r.flags0 & 0x80, 0x80);  // a response
  EXPECT_EQ(r.flags0 & 0x04, 0x04);  // authoritative
  EXPECT_EQ(r.flags0 & 0x01, 0x01);  // RD copied
  EXPECT_EQ(r.rcode, 0);
  EXPECT_EQ(r.qdcount, 1);
  // The question is echoed byte for byte, uncompressed, case kept.
  ASSERT_GE(m.size(), q.size());
  EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), m.begin() + 12));
  ASSERT_EQ(r.answers.size(), 1u);
  EXPECT_TRUE(r.answers[0].owner_is_pointer);
  // The pointer is 0xC00C: the question name.
  EXPECT_EQ(m[q.size()], 0xC0);
  EXPECT_EQ(m[q.size() + 1], 0x0C);
  EXPECT_EQ(r.answers[0].type, 15);
  EXPECT_EQ(r.answers[0].klass, 1);
  EXPECT_EQ(r.answers[0].text, "10 " + world_->FindDomain("alpha.test")->mx[0].host);
}

TEST_F(DnsAnswers, ClassInAndAnyAnswerAlikeOtherClassesAreRefused) {
  ParsedReply any = Ask("alpha.test", 15, 255), in = Ask("alpha.test", 15, 1),
              chaos = Ask("alpha.test", 15, 3);
  ASSERT_TRUE(any.ok && in.ok && chaos.ok);
  ASSERT_EQ(any.answers.size(), 1u);
  ASSERT_EQ(in.answers.size(), 1u);
  EXPECT_EQ(any.answers[0].text, in.answers[0].text);
  EXPECT_EQ(chaos.rcode, 5);
  EXPECT_EQ(chaos.ancount, 0);
}

TEST_F(DnsAnswers, PreferencesCnameChainsAndGlue) {
  ParsedReply multi = Ask("multi.test", 15);
  ASSERT_TRUE(multi.ok);
  ASSERT_EQ(multi.answers.size(), 3u);
  EXPECT_EQ(multi.answers[0].text, "20 127.0.0.40");
  EXPECT_EQ(multi.answers[1].text, "10 127.0.0.41");
  EXPECT_EQ(multi.answers[2].text, "30 mx.multi.test");
  for (const auto& a : multi.answers) EXPECT_TRUE(a.owner_is_pointer);
  // The named exchanger's address comes along in the additional section.
  ASSERT_EQ(multi.additional.size(), 1u);
  EXPECT_EQ(multi.additional[0].owner, "mx.multi.test");
  EXPECT_EQ(multi.additional[0].text, "127.0.0.42");

  ParsedReply alias = Ask("alias.test", 15);
  ASSERT_TRUE(alias.ok);
  ASSERT_EQ(alias.answers.size(), 2u);
  EXPECT_EQ(alias.answers[0].type, 5);
  EXPECT_EQ(alias.answers[0].text, "alpha.test");
  EXPECT_EQ(alias.answers[1].type, 15);
  EXPECT_EQ(alias.answers[1].owner, "alpha.test");
  EXPECT_TRUE(alias.answers[1].owner_is_pointer);  // points into the CNAME's data
}

TEST_F(DnsAnswers, MissingEmptyAndAddressOnlyNames) {
  // Negative answers carry the zone's SOA, as real servers' do; clients
  // look at the answer count only.
  ParsedReply nx = Ask("nowhere.test", 15);
  ASSERT_TRUE(nx.ok);
  EXPECT_EQ(nx.rcode, 3);
  EXPECT_EQ(nx.ancount, 0);
  ASSERT_EQ(nx.authority.size(), 1u);
  EXPECT_EQ(nx.authority[0].type, 6);
  EXPECT_EQ(nx.authority[0].owner, "test");
  EXPECT_TRUE(nx.authority[0].owner_is_pointer);
  ParsedReply below = Ask("x.alpha.test", 15);
  EXPECT_EQ(below.rcode, 3);
  ASSERT_EQ(below.authority.size(), 1u);
  EXPECT_EQ(below.authority[0].owner, "alpha.test");
  ParsedReply empty = Ask("empty.test", 15);
  ASSERT_TRUE(empty.ok);
  EXPECT_EQ(empty.rcode, 0);
  EXPECT_EQ(empty.ancount, 0);
  ASSERT_EQ(empty.authority.size(), 1u);
  EXPECT_EQ(empty.authority[0].owner, "empty.test");
  EXPECT_EQ(empty.authority[0].text, "ns.mailsim.test");
  EXPECT_TRUE(Ask("alpha.test", 15).authority.empty());
  ParsedReply web_mx = Ask("web.test", 15);
  EXPECT_EQ(web_mx.rcode, 0);
  EXPECT_EQ(web_mx.ancount, 0);
  ParsedReply web_a = Ask("web.test", 1);
  ASSERT_EQ(web_a.answers.size(), 1u);
  EXPECT_EQ(web_a.answers[0].text, "127.0.0.99");
  ParsedReply broken = Ask("broken.test", 15);
  EXPECT_EQ(broken.rcode, 2);

  std::vector<uint8_t> q = BuildQuery(1, 2, "blackhole.test", 15);
  EXPECT_FALSE(AnswerQuery(*world_, q.data(), q.size()).send);
}

TEST_F(DnsAnswers, ReverseNamesOfExchangers) {
  for (const Exchanger& e : world_->exchangers()) {
    ParsedReply r = Ask(ReverseName(e.address), 12);
    ASSERT_EQ(r.answers.size(), 1u) << FormatIpv4(e.address);
    EXPECT_EQ(r.answers[0].type, 12);
    EXPECT_EQ(r.answers[0].text, e.host_name);
    EXPECT_TRUE(r.answers[0].owner_is_pointer);
  }
  EXPECT_EQ(Ask("1.0.0.127.in-addr.arpa", 12).answers.at(0).text, "localhost.test");
  EXPECT_EQ(Ask("9.9.9.127.in-addr.arpa", 12).rcode, 3);
}

TEST_F(DnsAnswers, LargeAnswerIsCutAndMarkedTruncated) {
  DnsReply raw;
  ParsedReply r = Ask("many.test", 15, 255, &raw);
  ASSERT_TRUE(r.ok);
  EXPECT_LE(raw.bytes.size(), kMaxUdpReply);
  EXPECT_EQ(r.flags0 & 0x02, 0x02);
  EXPECT_GT(r.answers.size(), 10u);
  EXPECT_LT(r.answers.size(), 60u);
  EXPECT_EQ(r.answers.size(), r.ancount);
}

TEST_F(DnsAnswers, MalformedQueries) {
  // Too short for a header: ignored.
  uint8_t tiny[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(AnswerQuery(*world_, tiny, sizeof tiny).send);
  // A response is never answered (no reply loops).
  std::vector<uint8_t> response = BuildQuery(1, 2, "alpha.test", 15);
  response[2] |= 0x80;
  EXPECT_FALSE(AnswerQuery(*world_, response.data(), response.size()).send);
  // A question cut short: FORMERR, ID kept.
  std::vector<uint8_t> cut = BuildQuery(7, 8, "alpha.test", 15);
  cut.resize(cut.size() - 3);
  DnsReply r = AnswerQuery(*world_, cut.data(), cut.size());
  ASSERT_TRUE(r.send);
  ParsedReply p = ParseReply(r.bytes);
  EXPECT_EQ(p.rcode, 1);
  EXPECT_EQ(p.id0, 7);
  EXPECT_EQ(p.id1, 8);
  // A compressed question name: FORMERR.
  std::vector<uint8_t> pointer = {9, 9, 1, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0x0C, 0, 15, 0, 255};
  EXPECT_EQ(ParseReply(AnswerQuery(*world_, pointer.data(), pointer.size()).bytes).rcode, 1);
  // Another opcode: NOTIMP.
  std::vector<uint8_t> status = BuildQuery(1, 2, "alpha.test", 15);
  status[2] = 0x10;
  EXPECT_EQ(ParseReply(AnswerQuery(*world_, status.data(), status.size()).bytes).rcode, 4);
}

TEST(DnsServer, AnswersOverUdpWithLatency) {
  WorldSpec spec;
  std::string error;
  ASSERT_TRUE(LoadWorldFile(MAILSIM_EXAMPLE_WORLD, &spec, &error)) << error;
  MailWorld world;
  ASSERT_TRUE(world.Start(spec, {}, &error)) << error;
  ASSERT_NE(world.dns_port(), 0);
  EXPECT_EQ(world.dns_endpoint(), "127.0.0.1:" + std::to_string(world.dns_port()));

  ParsedReply fast =
      ParseReply(mailsim_test::Exchange(world.dns_port(), BuildQuery(5, 6, "alpha.test", 15)));
  ASSERT_TRUE(fast.ok);
  EXPECT_EQ(fast.answers.size(), 1u);

  // slow.test answers after 50 ms: never sooner (a coarse upper bound only).
  auto start = std::chrono::steady_clock::now();
  ParsedReply slow =
      ParseReply(mailsim_test::Exchange(world.dns_port(), BuildQuery(5, 6, "slow.test", 15)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(slow.ok);
  EXPECT_GE(took, std::chrono::milliseconds(49));
  EXPECT_LT(took, std::chrono::milliseconds(2000));

  // A silent name gets nothing; the server stays up for the next query.
  EXPECT_TRUE(mailsim_test::Exchange(world.dns_port(), BuildQuery(5, 6, "blackhole.test", 15), 100)
                  .empty());
  EXPECT_TRUE(
      ParseReply(mailsim_test::Exchange(world.dns_port(), BuildQuery(5, 6, "alpha.test", 15))).ok);
  // The server counts a reply once sendto returned, which may be just after
  // the client has it.
  EXPECT_TRUE(mailsim_test::WaitFor([&] { return world.counters().dns_replies == 3u; }));
  EXPECT_EQ(world.counters().dns_queries, 4u);
}

}  // namespace
}  // namespace mailsim
