// The wire codec: query bytes, the reading rules of replies, name decoding
// with its limits, and the stable ordering of relays.
#include "dns/dns_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/scripted_dns/dns_wire_builder.h"

using scripted_dns::Bytes;
using scripted_dns::EncodeName;
using scripted_dns::Pointer;
using scripted_dns::ReplyBuilder;

namespace {

constexpr uint16_t kId = 0x1234;

ReplyOutcome Parse(const Bytes& b, DnsReply* out, ReplyKind kind = ReplyKind::kMailExchanger,
                   uint16_t id = kId) {
  return ParseReply(b.data(), static_cast<int>(b.size()), id, kind, out);
}

std::vector<std::pair<std::string, uint16_t>> Entries(const DnsReply& r) {
  std::vector<std::pair<std::string, uint16_t>> out;
  for (const auto& e : r.entries) out.emplace_back(e.host, e.pref);
  return out;
}

TEST(BuildQuery, WritesHeaderNameTypeAndClassIn) {
  uint8_t q[dns::kMaxQuerySize];
  const int n = BuildQuery(kId, "mx.Example.org", dns::kTypeMx, q, sizeof q);
  const Bytes expected = {0x34, 0x12, 0x01, 0x80, 0, 1, 0, 0, 0, 0, 0, 0,  // header
                          2,    'm',  'x',  7,    'E', 'x', 'a', 'm', 'p', 'l', 'e',
                          3,    'o',  'r',  'g',  0,   0,   15,  0,   1};
  ASSERT_EQ(n, static_cast<int>(expected.size()));
  EXPECT_EQ(Bytes(q, q + n), expected);

  const int p = BuildQuery(0x0102, "4.3.2.1.in-addr.arpa", dns::kTypePtr, q, sizeof q);
  ASSERT_GT(p, 16);
  EXPECT_EQ(q[0], 0x02);
  EXPECT_EQ(q[1], 0x01);
  EXPECT_EQ(q[p - 3], dns::kTypePtr);
  EXPECT_EQ(q[p - 1], 1);  // class IN
}

TEST(BuildQuery, RefusesNamesThatCannotBeSent) {
  uint8_t q[dns::kMaxQuerySize];
  const std::string label64(64, 'a');
  const std::string label63(63, 'a');
  // 4 labels of 63 and the dots: 255 characters, 257 bytes on the wire.
  const std::string too_long = label63 + "." + label63 + "." + label63 + "." + label63;
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  for (const char* bad : {"", ".example.org", "example..org", "example.org.", "."}) {
    EXPECT_EQ(BuildQuery(kId, bad, dns::kTypeMx, q, sizeof q), 0) << bad;
  }
  EXPECT_EQ(BuildQuery(kId, nullptr, dns::kTypeMx, q, sizeof q), 0);
  EXPECT_EQ(BuildQuery(kId, (label64 + ".org").c_str(), dns::kTypeMx, q, sizeof q), 0);
  EXPECT_GT(BuildQuery(kId, (label63 + ".org").c_str(), dns::kTypeMx, q, sizeof q), 0);
  EXPECT_EQ(BuildQuery(kId, too_long.c_str(), dns::kTypeMx, q, sizeof q), 0);
  EXPECT_EQ(BuildQuery(kId, longest.c_str(), dns::kTypeMx, q, sizeof q), 12 + 255 + 4);
  EXPECT_EQ(BuildQuery(kId, "example.org", dns::kTypeMx, q, 20), 0);  // no room
}

TEST(ParseReply, HeaderRules) {
  DnsReply r;
  Bytes good = ReplyBuilder(kId, "example.org", 15).Mx(10, "mx.example.org").Build();
  EXPECT_EQ(Parse(good, &r), ReplyOutcome::kAnswers);

  Bytes eleven(good.begin(), good.begin() + 11);
  EXPECT_EQ(Parse(eleven, &r), ReplyOutcome::kCorrupt);

  Bytes swapped = good;
  std::swap(swapped[0], swapped[1]);
  EXPECT_EQ(Parse(swapped, &r), ReplyOutcome::kCorrupt);

  Bytes nx = ReplyBuilder(kId, "example.org", 15).Rcode(3).Mx(10, "mx.example.org").Build();
  EXPECT_EQ(Parse(nx, &r), ReplyOutcome::kServerError);
  EXPECT_EQ(r.rcode, 3);
  EXPECT_TRUE(r.entries.empty());
  EXPECT_EQ(Parse(ReplyBuilder(kId, "example.org", 15).Rcode(9).Build(), &r),
            ReplyOutcome::kServerError);
  EXPECT_EQ(r.rcode, 9);

  // ANCOUNT 0 with authority data after the question.
  Bytes soa = ReplyBuilder(kId, "example.org", 15).Tail(Bytes(40, 0xC0)).Build();
  EXPECT_EQ(Parse(soa, &r), ReplyOutcome::kNoAnswers);
}

TEST(ParseReply, QuestionThatOverruns) {
  DnsReply r;
  // A question name without its zero byte inside the received bytes.
  Bytes reply = ReplyBuilder(kId, "example.org", 15).AnswerCount(1).Build();
  reply.resize(12 + 8);
  EXPECT_EQ(Parse(reply, &r), ReplyOutcome::kCorrupt);
  // The zero byte is there, type and class are cut: the first record would
  // begin past the end.
  Bytes cut = ReplyBuilder(kId, "example.org", 15).AnswerCount(1).Build();
  cut.resize(cut.size() - 2);
  EXPECT_EQ(Parse(cut, &r), ReplyOutcome::kCorrupt);
  // No zero byte below offset 512.
  Bytes huge(12, 0);
  huge[0] = 0x34;
  huge[1] = 0x12;
  huge[7] = 1;
  huge.resize(700, 'a');
  EXPECT_EQ(Parse(huge, &r), ReplyOutcome::kCorrupt);
  // Exactly at the received length: walked, nothing taken.
  Bytes bare = ReplyBuilder(kId, "example.org", 15).AnswerCount(1).Build();
  EXPECT_EQ(Parse(bare, &r), ReplyOutcome::kAnswers);
  EXPECT_TRUE(r.entries.empty());
}

TEST(ParseReply, RecordTypesByKind) {
  DnsReply r;
  Bytes mixed = ReplyBuilder(kId, "example.org", 15)
                    .Mx(20, "mx2.example.org")
                    .Txt("v=spf1 -all")
                    .Cname("alias.example.net")
                    .A(192, 0, 2, 7)
                    .Ptr("host.example.org")
                    .Record(28, Bytes(16, 1))  // AAAA
                    .Mx(5, "mx1.example.org")
                    .Build();
  ASSERT_EQ(Parse(mixed, &r), ReplyOutcome::kAnswers);
  using E = std::vector<std::pair<std::string, uint16_t>>;
  EXPECT_EQ(Entries(r), (E{{"mx2.example.org", 20},
                           {"alias.example.net", 256},
                           {"192.0.2.7", 256},
                           {"mx1.example.org", 5}}));
  ASSERT_EQ(Parse(mixed, &r, ReplyKind::kReverse), ReplyOutcome::kAnswers);
  EXPECT_EQ(Entries(r), (E{{"alias.example.net", 256},
                           {"192.0.2.7", 256},
                           {"host.example.org", 256}}));

  // Only non-MX answers: an empty list.
  Bytes txt_only = ReplyBuilder(kId, "example.org", 15).Txt("a").Txt("b").Build();
  ASSERT_EQ(Parse(txt_only, &r), ReplyOutcome::kAnswers);
  EXPECT_TRUE(r.entries.empty());
}

TEST(ParseReply, WalkStopsAtAncountAndReceivedBytes) {
  DnsReply r;
  // ANCOUNT says 1 of the 2 records present.
  Bytes two = ReplyBuilder(kId, "example.org", 15).Mx(1, "a.org").Mx(2, "b.org").AnswerCount(1).Build();
  ASSERT_EQ(Parse(two, &r), ReplyOutcome::kAnswers);
  EXPECT_EQ(r.entries.size(), 1u);
  // ANCOUNT says 5, only 2 arrived: the walk ends at the received length.
  Bytes short_of = ReplyBuilder(kId, "example.org", 15).Mx(1, "a.org").Mx(2, "b.org").AnswerCount(5).Build();
  ASSERT_EQ(Parse(short_of, &r), ReplyOutcome::kAnswers);
  EXPECT_EQ(r.entries.size(), 2u);
  // A record cut in its RDATA: its exchange name would run past the end.
  Bytes cut = ReplyBuilder(kId, "example.org", 15).Mx(1, "a.org").Mx(2, "bbbbbb.org").Build();
  cut.resize(cut.size() - 3);
  ASSERT_EQ(Parse(cut, &r), ReplyOutcome::kAnswers);
  EXPECT_EQ(Entries(r), (std::vector<std::pair<std::string, uint16_t>>{{"a.org", 1}}));
}

// A reply whose MX record begins at `start`, after TXT padding.
Bytes MxAt(size_t start) {
  ReplyBuilder b(kId, "example.org", 15);
  while (start - b.Size() > 12 + 1 + 200) b.Txt(std::string(200, 'p'));
  b.Txt(std::string(start - b.Size() - 12 - 1, 'p'));
  EXPECT_EQ(b.Size(), start);
  return b.Mx(1, "late.example.org").Build();
}

TEST(ParseReply, NoRecordBegunAtOrAfterOffset500) {
  DnsReply r;
  ASSERT_EQ(Parse(MxAt(499), &r), ReplyOutcome::kAnswers);
  EXPECT_EQ(r.entries.size(), 1u);
  ASSERT_EQ(Parse(MxAt(500), &r), ReplyOutcome::kAnswers);
  EXPECT_TRUE(r.entries.empty());
}

TEST(ParseReply, RecordsBeginBelowOffset500Only) {
  DnsReply r;
  ReplyBuilder b(kId, "e.org", 15);
  for (int i = 0; i < 120; ++i) b.A(10, 0, 0, static_cast<uint8_t>(i));  // 16 bytes each
  ASSERT_EQ(Parse(b.Build(), &r), ReplyOutcome::kAnswers);
  // The first record begins at 23; those beginning at 23 + 16k < 500 count.
  EXPECT_EQ(r.entries.size(), 30u);
  EXPECT_EQ(r.entries.back().host, "10.0.0.29");
}

// Builds a reply whose first MX exchange is the given raw RDATA name bytes.
Bytes WithExchange(const Bytes& name_bytes, const Bytes& tail = {}) {
  // Built in one allocation: growing a two-byte vector by insert trips a
  // false -Warray-bounds of GCC 12 at -O2.
  Bytes rdata;
  rdata.reserve(2 + name_bytes.size());
  rdata.push_back(0);
  rdata.push_back(10);
  for (unsigned char b : name_bytes) rdata.push_back(b);
  return ReplyBuilder(kId, "example.org", 15).Record(15, rdata).Tail(tail).Build();
}

TEST(DecodeName, PointersAndSteps) {
  DnsReply r;
  // Exchange "mx" + pointer to the question name.
  Bytes rel = {2, 'm', 'x'};
  Bytes ptr = Pointer(12);
  rel.insert(rel.end(), ptr.begin(), ptr.end());
  ASSERT_EQ(Parse(WithExchange(rel), &r), ReplyOutcome::kAnswers);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].host, "mx.example.org");

  // A pointer to an offset above 255, into data placed after the records.
  Bytes reply = WithExchange(Pointer(300));
  reply.resize(300, 0);
  Bytes far = EncodeName("far.example.net");
  reply.insert(reply.end(), far.begin(), far.end());
  EXPECT_EQ(DecodeName(reply.data(), static_cast<int>(reply.size()), static_cast<int>(reply.size() - far.size())),
            "far.example.net");
  ASSERT_EQ(Parse(reply, &r), ReplyOutcome::kAnswers);
  ASSERT_EQ(r.entries.size(), 1u);
  EXPECT_EQ(r.entries[0].host, "far.example.net");
}

TEST(DecodeName, LoopsAndTwentyStepsAreDiscarded) {
  // A pointer to itself.
  Bytes self(64, 0);
  self[40] = 0xC0;
  self[41] = 40;
  EXPECT_EQ(DecodeName(self.data(), 64, 40), "");
  // Two pointers pointing at each other.
  Bytes pair(64, 0);
  pair[20] = 0xC0;
  pair[21] = 30;
  pair[30] = 0xC0;
  pair[31] = 20;
  EXPECT_EQ(DecodeName(pair.data(), 64, 20), "");
  // A label then a pointer back to it: "a.a.a...." forever.
  Bytes back(64, 0);
  back[10] = 1;
  back[11] = 'a';
  back[12] = 0xC0;
  back[13] = 10;
  EXPECT_EQ(DecodeName(back.data(), 64, 10), "");

  // 19 labels decode; 20 labels are discarded.
  std::string nineteen, twenty;
  for (int i = 0; i < 19; ++i) nineteen += (i ? "." : "") + std::string(1, static_cast<char>('a' + i));
  twenty = nineteen + ".t";
  Bytes n19 = EncodeName(nineteen), n20 = EncodeName(twenty);
  EXPECT_EQ(DecodeName(n19.data(), static_cast<int>(n19.size()), 0), nineteen);
  EXPECT_EQ(DecodeName(n20.data(), static_cast<int>(n20.size()), 0), "");
  // 18 labels and a pointer to one more label: 20 steps, discarded; 17 and a
  // pointer to one label: 19 steps, kept.
  Bytes mixed = {1, 'z', 0};
  Bytes head;
  for (int i = 0; i < 18; ++i) {
    head.push_back(1);
    head.push_back('a');
  }
  Bytes p = Pointer(0);
  Bytes eighteen = mixed;
  eighteen.insert(eighteen.end(), head.begin(), head.end());
  eighteen.insert(eighteen.end(), p.begin(), p.end());
  EXPECT_EQ(DecodeName(eighteen.data(), static_cast<int>(eighteen.size()), 3), "");
  Bytes seventeen = mixed;
  seventeen.insert(seventeen.end(), head.begin() + 2, head.end());
  seventeen.insert(seventeen.end(), p.begin(), p.end());
  EXPECT_EQ(DecodeName(seventeen.data(), static_cast<int>(seventeen.size()), 3),
            "a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.a.z");
}

TEST(DecodeName, NeverReadsPastTheReceivedBytes) {
  // A label whose bytes run past the end.
  Bytes cut = {5, 'a', 'b'};
  EXPECT_EQ(DecodeName(cut.data(), 3, 0), "");
  // A pointer whose second byte is missing.
  Bytes half = {3, 'a', 'b', 'c', 0xC0};
  EXPECT_EQ(DecodeName(half.data(), 5, 0), "");
  // A pointer beyond the received bytes.
  Bytes out = {0xC0, 200};
  EXPECT_EQ(DecodeName(out.data(), 2, 0), "");
  // A name whose zero byte did not arrive.
  Bytes open = {3, 'a', 'b', 'c'};
  EXPECT_EQ(DecodeName(open.data(), 4, 0), "");
  // Start at or past the end.
  EXPECT_EQ(DecodeName(open.data(), 4, 4), "");
  // The root name (the null MX) is empty.
  Bytes root = {0};
  EXPECT_EQ(DecodeName(root.data(), 1, 0), "");
  // The exact bytes: fine.
  Bytes exact = {3, 'a', 'b', 'c', 0};
  EXPECT_EQ(DecodeName(exact.data(), 5, 0), "abc");
}

TEST(ParseReply, EmptyNamesMakeNoEntryAndTheWalkGoesOn) {
  DnsReply r;
  Bytes reply = ReplyBuilder(kId, "example.org", 15)
                    .Record(15, Bytes{0, 1, 0})  // null MX "."
                    .Record(5, Bytes{0xC0, 0xFF})  // pointer out of the reply
                    .Mx(7, "ok.example.org")
                    .Build();
  ASSERT_EQ(Parse(reply, &r), ReplyOutcome::kAnswers);
  EXPECT_EQ(Entries(r), (std::vector<std::pair<std::string, uint16_t>>{{"ok.example.org", 7}}));
}

struct OrderCase {
  std::vector<uint16_t> prefs;
  std::vector<int> expected_order;  // indexes of the input
};

TEST(OrderRelays, StableByUnsignedPreference) {
  const std::vector<OrderCase> cases = {
      {{20, 10, 10}, {1, 2, 0}},
      {{300, 150}, {1, 0}},
      {{40000, 256}, {1, 0}},
      {{256, 5, 256, 65535, 0}, {4, 1, 0, 2, 3}},
      {{7}, {0}},
      {{512, 256, 10, 10, 10}, {2, 3, 4, 1, 0}},
  };
  for (const OrderCase& c : cases) {
    std::vector<std::string> names;
    std::vector<char*> hosts;
    std::vector<uint16_t> prefs = c.prefs;
    for (size_t i = 0; i < prefs.size(); ++i) names.push_back("h" + std::to_string(i));
    for (auto& n : names) hosts.push_back(n.data());
    OrderRelays(hosts.data(), prefs.data(), static_cast<int>(prefs.size()));
    for (size_t i = 0; i < c.expected_order.size(); ++i) {
      EXPECT_EQ(std::string(hosts[i]), "h" + std::to_string(c.expected_order[i]));
      EXPECT_EQ(prefs[i], c.prefs[c.expected_order[i]]);
    }
  }
  // 100 relays of 5 preferences: sorted, and stable within each.
  std::vector<std::string> names;
  std::vector<char*> hosts;
  std::vector<uint16_t> prefs;
  for (int i = 0; i < 100; ++i) {
    names.push_back(std::to_string(i));
    prefs.push_back(static_cast<uint16_t>((i * 7) % 5));
  }
  for (auto& n : names) hosts.push_back(n.data());
  OrderRelays(hosts.data(), prefs.data(), 100);
  for (int i = 1; i < 100; ++i) {
    ASSERT_LE(prefs[i - 1], prefs[i]);
    if (prefs[i - 1] == prefs[i]) {
      EXPECT_LT(std::stoi(hosts[i - 1]), std::stoi(hosts[i]));
    }
  }
}

}  // namespace

namespace {

// Replies damaged at random: whatever the bytes, the parse stays inside
// them (ASan watches), takes at most 99 entries, and no name is longer
// than 19 labels of 63 bytes allow.
TEST(ParseReply, SurvivesDamagedReplies) {
  uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const Bytes base = ReplyBuilder(kId, "example.org", 15)
                         .Mx(10, "mx1.example.org")
                         .Cname("alias.example.org")
                         .A(127, 0, 0, 1)
                         .Mx(20, "mx2.example.org")
                         .Build();
  size_t answers = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes b = base;
    const int edits = 1 + static_cast<int>(next() % 6);
    for (int e = 0; e < edits; ++e) {
      const size_t at = next() % b.size();
      switch (next() % 3) {
        case 0: b[at] = static_cast<uint8_t>(next()); break;
        case 1: b.resize(std::max<size_t>(1, at)); break;
        case 2: b[at] = static_cast<uint8_t>(0xC0 | (next() & 0x3F)); break;
      }
    }
    b[0] = 0x34;
    if (b.size() > 1) b[1] = 0x12;
    // Copy to a buffer of exactly the received size, so ASan sees any
    // read beyond it.
    std::vector<uint8_t> exact(b.begin(), b.end());
    DnsReply r;
    for (ReplyKind kind : {ReplyKind::kMailExchanger, ReplyKind::kReverse}) {
      if (ParseReply(exact.data(), static_cast<int>(exact.size()), kId, kind, &r) ==
          ReplyOutcome::kAnswers) {
        ++answers;
      }
      ASSERT_LE(r.entries.size(), static_cast<size_t>(dns::kMaxReplyEntries));
      for (const auto& e : r.entries) {
        ASSERT_FALSE(e.host.empty());
        ASSERT_LE(e.host.size(), 1215u);
      }
    }
  }
  EXPECT_GT(answers, 0u);
}

}  // namespace

namespace {

TEST(ParseReplyFlags, TruncationNullMxAndRecordsThatCannotBeRead) {
  DnsReply out;
  // TC is reported whatever the rest says.
  Bytes cut = ReplyBuilder(kId, "example.org", 15).Build();
  cut[2] |= 0x02;
  EXPECT_EQ(Parse(cut, &out), ReplyOutcome::kNoAnswers);
  EXPECT_TRUE(out.truncated);
  Bytes whole = ReplyBuilder(kId, "example.org", 15).Mx(10, "mx.example.org").Build();
  EXPECT_EQ(Parse(whole, &out), ReplyOutcome::kAnswers);
  EXPECT_FALSE(out.truncated);
  EXPECT_FALSE(out.unreadable);
  EXPECT_FALSE(out.null_mx);

  // RFC 7505: preference 0, exchange ".".
  EXPECT_EQ(Parse(ReplyBuilder(kId, "example.org", 15).Record(15, Bytes{0, 0, 0}).Build(), &out),
            ReplyOutcome::kAnswers);
  EXPECT_TRUE(out.null_mx);
  EXPECT_FALSE(out.unreadable);
  EXPECT_TRUE(out.entries.empty());

  struct {
    const char* name;
    Bytes reply;
  } unreadable[] = {
      {"exchange pointer past the end", ReplyBuilder(kId, "example.org", 15).Record(15, Bytes{0, 10, 0xC1, 0xFF}).Build()},
      {"three answers promised, one held", ReplyBuilder(kId, "example.org", 15).Mx(10, "mx.example.org").AnswerCount(3).Build()},
      {"A record of two bytes", ReplyBuilder(kId, "example.org", 15).Record(1, Bytes{127, 0}).Build()},
      {"CNAME that points past the end", ReplyBuilder(kId, "example.org", 15).Record(5, Bytes{0xC3, 0xFF}).Build()},
  };
  for (const auto& c : unreadable) {
    EXPECT_EQ(Parse(c.reply, &out), ReplyOutcome::kAnswers) << c.name;
    EXPECT_TRUE(out.unreadable) << c.name;
  }
  // A TXT record is passed over without making the reply unreadable.
  EXPECT_EQ(Parse(ReplyBuilder(kId, "example.org", 15).Txt("x").Mx(10, "mx.example.org").Build(), &out),
            ReplyOutcome::kAnswers);
  EXPECT_FALSE(out.unreadable);
  EXPECT_EQ(out.entries.size(), 1u);
}

}  // namespace
