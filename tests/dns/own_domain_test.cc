// Own-domain detection: the host-name test, the reverse lookup over the
// configured servers, and the five-slot table with its hour on the wrapping
// tick count.
#include "dns/own_domain.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/globals.h"
#include "platform/clock.h"
#include "sim/scripted_dns/scripted_dns_server.h"
#include "tests/dns/dns_test_util.h"
#include "tests/transport/transport_fixture.h"

using scripted_dns::Action;
using scripted_dns::Query;
using scripted_dns::RcodeScript;
using scripted_dns::ReplyBuilder;
using scripted_dns::ScriptedDnsServer;
using scripted_dns::SilentScript;

namespace {

// Gives the address in network byte order, the form that DetectOwnDomain takes and that the ip
// field of a slot holds.
uint32_t Addr(const char* dotted) { return inet_addr(dotted); }

TEST(IsDomainName, Table) {
  struct Case {
    const char* text;
    int expected;
  };
  // The rows pin these rules: labels of letters, digits and hyphens, at least one dot between
  // them, no empty label, and no hyphen at the start of a label, before a dot or beside another
  // hyphen. An opening bracket passes only as the first character and a closing one only as the
  // last.
  const Case cases[] = {
      {"example.org", 1},
      {"mail1.Example9.org", 1},
      {"a.b", 1},
      {"a-b.c", 1},
      {"[192.0.2.1]", 1},
      {"[mail.example.org", 1},  // neither bracket needs the other
      {"mail.example.org]", 1},
      {"host.example-", 1},      // a hyphen at the very end
      {"", 0},
      {"localhost", 0},          // one label
      {"example.org.", 0},
      {"-a.example.org", 0},
      {"a.-b.org", 0},
      {"a..b", 0},
      {".a.b", 0},
      {"a--b.org", 0},
      {"a-.b.org", 0},
      {"a_b.example.org", 0},
      {"a.b_c", 0},
      {"a[b.example.org", 0},
      {"a.[b.org", 0},
      {"a.b].org", 0},
      {"a.b ", 0},
      {"a.b\xe9", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDomainName(c.text), c.expected) << c.text;
  EXPECT_EQ(IsDomainName(nullptr), 0);
}

// Answers PTR queries for the addresses it knows; NXDOMAIN for the others.
class OwnDomainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = settings;
    settings.UseSocks5 = 0;
    memset(ownDomainCache, 0, sizeof ownDomainCache);
    // The script runs while a test thread is blocked in a lookup, and Serve changes the same map,
    // hence the lock. The name is copied out so that the reply is built without holding it.
    primary_ = std::make_unique<ScriptedDnsServer>([this](const Query& q, int) {
      std::string name;
      {
        std::lock_guard<std::mutex> hold(mu_);
        auto it = names_.find(q.name);
        if (it == names_.end()) return Action::Reply(ReplyBuilder(q).Rcode(3).Build());
        name = it->second;
      }
      // The CNAME after the PTR carries a different name, so the tests also show that the later
      // record does not replace the one found first.
      return Action::Reply(ReplyBuilder(q).Ptr(name).Cname("other.example.net").Build());
    });
    ASSERT_TRUE(primary_->ok());
    Configure(primary_->spec(), "");
  }
  void TearDown() override {
    settings = saved_;
    memset(ownDomainCache, 0, sizeof ownDomainCache);
  }
  void Configure(const std::string& primary, const std::string& secondary) {
    snprintf(settings.PrimaryDNS, sizeof settings.PrimaryDNS, "%s", primary.c_str());
    snprintf(settings.SecondaryDNS, sizeof settings.SecondaryDNS, "%s", secondary.c_str());
  }
  // The key is the full reverse name. A second call for the same key replaces the host, which lets
  // a test tell a stored answer from a fresh one.
  void Serve(const std::string& reverse_name, const std::string& host) {
    std::lock_guard<std::mutex> hold(mu_);
    names_[reverse_name] = host;
  }
  // Starting from "junk" shows that an empty result was written by DetectOwnDomain and is not just
  // an untouched buffer.
  std::string Detect(const char* dotted) {
    char out[kOwnDomainTextSize] = "junk";
    DetectOwnDomain(Addr(dotted), out);
    return out;
  }

  CM_settings saved_;
  std::mutex mu_;
  std::map<std::string, std::string> names_;
  // Last member, so it is destroyed first: its script uses mu_ and names_, which must outlive it.
  std::unique_ptr<ScriptedDnsServer> primary_;
};

TEST_F(OwnDomainTest, FixedAddressesNeedNoDns) {
  EXPECT_EQ(Detect("127.0.0.1"), "localhost");
  EXPECT_EQ(Detect("0.0.0.0"), "");
  char out[kOwnDomainTextSize] = "junk";
  // Passed as a number because this is also the value inet_addr returns for text it cannot parse.
  DetectOwnDomain(0xFFFFFFFFu, out);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(primary_->query_count(), 0);
}

TEST_F(OwnDomainTest, AsksForTheReverseNameAndTakesThePtrName) {
  Serve("4.3.2.10.in-addr.arpa", "host.example.org");
  EXPECT_EQ(Detect("10.2.3.4"), "host.example.org");
  ASSERT_EQ(primary_->query_count(), 1);
  const Query q = primary_->queries()[0];
  EXPECT_EQ(q.name, "4.3.2.10.in-addr.arpa");
  EXPECT_EQ(q.type, 12);
  EXPECT_EQ(q.qclass, 1);
  EXPECT_EQ(ownDomainCache[0].ip, Addr("10.2.3.4"));
  EXPECT_STREQ(ownDomainCache[0].name, "host.example.org");
}

TEST_F(OwnDomainTest, AnswersAreKeptForAnHourOnTheWrappingTickCount) {
  platform::VirtualClock clock(0xFFFFFFFFu - 1000);  // wraps within the hour
  Serve("1.0.0.10.in-addr.arpa", "first.example.org");
  EXPECT_EQ(Detect("10.0.0.1"), "first.example.org");
  // The store was at tick 4294966295, and this moves the count past the wrap to 3598998. Unsigned
  // subtraction still yields an age of 3599999 ms, one short of the hour, so the first name holds;
  // one more millisecond makes it aged.
  clock.Advance(3600000 - 1);
  Serve("1.0.0.10.in-addr.arpa", "second.example.org");
  EXPECT_EQ(Detect("10.0.0.1"), "first.example.org");
  EXPECT_EQ(primary_->query_count(), 1);
  clock.Advance(1);
  EXPECT_EQ(Detect("10.0.0.1"), "second.example.org");
  EXPECT_EQ(primary_->query_count(), 2);
  // The same slot was reused.
  EXPECT_STREQ(ownDomainCache[0].name, "second.example.org");
  EXPECT_EQ(ownDomainCache[1].ip, 0u);
}

// A stored tick of 0 must not read as an empty slot; the second call has to find the answer
// without a query.
TEST_F(OwnDomainTest, StoreAtTickZeroStillCounts) {
  platform::VirtualClock clock(0);
  Serve("5.0.0.10.in-addr.arpa", "zero.example.org");
  EXPECT_EQ(Detect("10.0.0.5"), "zero.example.org");
  EXPECT_EQ(Detect("10.0.0.5"), "zero.example.org");
  EXPECT_EQ(primary_->query_count(), 1);
}

TEST_F(OwnDomainTest, SlotChoice) {
  platform::VirtualClock clock(1000);
  for (int i = 1; i <= 6; ++i) {
    Serve(std::to_string(i) + ".0.0.10.in-addr.arpa", "h" + std::to_string(i) + ".example.org");
  }
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(Detect(("10.0.0." + std::to_string(i)).c_str()), "h" + std::to_string(i) + ".example.org");
    clock.Advance(10);
  }
  // Five fresh slots, none free: the sixth address takes slot 0.
  EXPECT_EQ(Detect("10.0.0.6"), "h6.example.org");
  EXPECT_EQ(ownDomainCache[0].ip, Addr("10.0.0.6"));
  EXPECT_STREQ(ownDomainCache[0].name, "h6.example.org");
  for (int i = 1; i < 5; ++i) EXPECT_EQ(ownDomainCache[i].ip, Addr(("10.0.0." + std::to_string(i + 1)).c_str()));
}

// The first two answers are both an hour old at the third lookup, which goes to slot 0 although
// slot 2 is free. The four queries are one for each address and a second for 10.0.0.2.
TEST_F(OwnDomainTest, AnAgedSlotIsTakenBeforeAFreeOne) {
  platform::VirtualClock clock(1000);
  for (int i = 1; i <= 3; ++i) {
    Serve(std::to_string(i) + ".0.0.10.in-addr.arpa", "h" + std::to_string(i) + ".example.org");
  }
  EXPECT_EQ(Detect("10.0.0.1"), "h1.example.org");
  EXPECT_EQ(Detect("10.0.0.2"), "h2.example.org");
  clock.Advance(3600000);
  EXPECT_EQ(Detect("10.0.0.3"), "h3.example.org");
  EXPECT_EQ(ownDomainCache[0].ip, Addr("10.0.0.3"));
  EXPECT_EQ(ownDomainCache[2].ip, 0u);
  // An aged answer is asked again and refreshed in its own slot.
  Serve("2.0.0.10.in-addr.arpa", "h2-new.example.org");
  EXPECT_EQ(Detect("10.0.0.2"), "h2-new.example.org");
  EXPECT_EQ(ownDomainCache[1].ip, Addr("10.0.0.2"));
  EXPECT_STREQ(ownDomainCache[1].name, "h2-new.example.org");
  EXPECT_EQ(primary_->query_count(), 4);
}

// names_ is empty here, so the primary also answers with RCODE 3. A failed lookup leaves the table
// untouched, so the second call costs the primary two more queries.
TEST_F(OwnDomainTest, FailureOnBothServersGivesNothingAndStoresNothing) {
  ScriptedDnsServer secondary(RcodeScript(3));
  Configure(primary_->spec(), secondary.spec());
  EXPECT_EQ(Detect("10.9.9.9"), "");
  // RCODE 3 is tried twice on each server.
  EXPECT_EQ(primary_->query_count(), 2);
  EXPECT_EQ(secondary.query_count(), 2);
  for (const OwnDomainSlot& slot : ownDomainCache) EXPECT_EQ(slot.ip, 0u);
  // Not stored: the next call asks again.
  EXPECT_EQ(Detect("10.9.9.9"), "");
  EXPECT_EQ(primary_->query_count(), 4);
}

TEST_F(OwnDomainTest, SecondaryAnswersWhenThePrimaryHasNoName) {
  ScriptedDnsServer secondary([](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Ptr("from-secondary.example.org").Build());
  });
  Configure(primary_->spec(), secondary.spec());
  EXPECT_EQ(Detect("10.8.8.8"), "from-secondary.example.org");
}

TEST_F(OwnDomainTest, SilentServersGiveNothing) {
  platform::VirtualClock clock(1);
  ScriptedDnsServer silent1(SilentScript()), silent2(SilentScript());
  Configure(silent1.spec(), silent2.spec());
  std::string out;
  // T is named because it cannot be deduced from a lambda passed as std::function. Each round of
  // the pump adds 5 s of virtual time, so 400 s of waiting need about 80 rounds.
  ASSERT_TRUE(dns_test::RunPumped<std::string>(
      clock, [&] { return Detect("10.7.7.7"); }, [] { return true; }, &out, 5000));
  EXPECT_EQ(out, "");
  // 2 servers x 2 attempts x 5 sends, each waited 20 s.
  EXPECT_TRUE(silent1.WaitForQueries(10, std::chrono::milliseconds(5000)));
  // The wait comes first because the last datagrams may reach the server's count after Detect has
  // given up.
  EXPECT_EQ(silent1.query_count(), 10);
  EXPECT_TRUE(silent2.WaitForQueries(10, std::chrono::milliseconds(5000)));
  EXPECT_EQ(silent2.query_count(), 10);
  EXPECT_GE(clock.Now() - 1, 400000u);
}

TEST_F(OwnDomainTest, AClosedPortOfThePrimaryFailsAtOnceAndTheSecondaryAnswers) {
  ScriptedDnsServer secondary([](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Ptr("from-secondary.example.org").Build());
  });
  ASSERT_TRUE(secondary.ok());
  Configure("127.0.0.1:" + std::to_string(transport_test::ClosedPort(SOCK_DGRAM)), secondary.spec());
  auto detected = std::async(std::launch::async, [this] { return Detect("10.9.9.9"); });
  ASSERT_EQ(detected.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the reverse lookup waited for a closed port";
  EXPECT_EQ(detected.get(), "from-secondary.example.org");
}

// Calls the resolver directly, past the five-slot table, so no stored answer can stand in for a
// reply. No fixture is at work, hence the saving and restoring of settings by hand.
TEST(PtrResolver, ResultCodes) {
  CM_settings saved = settings;
  settings.UseSocks5 = 0;
  PtrResolver resolver;
  EXPECT_EQ(resolver.query_id, PtrResolver::kInitialQueryId);
  char out[kOwnDomainTextSize];
  const uint32_t address = Addr("10.1.1.1");

  EXPECT_EQ(resolver.QueryServer(address, "", out), kPtrBadRequest);
  ScriptedDnsServer nx(RcodeScript(3));
  EXPECT_EQ(resolver.QueryOnce(address, nx.spec().c_str(), out), kPtrBadRequest);
  ScriptedDnsServer empty([](const Query& q, int) { return Action::Reply(ReplyBuilder(q).Build()); });
  EXPECT_EQ(resolver.QueryOnce(address, empty.spec().c_str(), out), kPtrNoAnswer);
  ScriptedDnsServer mx_only([](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Mx(10, "mx.example.org").Txt("x").Build());
  });
  EXPECT_EQ(resolver.QueryOnce(address, mx_only.spec().c_str(), out), kPtrNoAnswer);
  ScriptedDnsServer cut([](const Query& q, int) {
    auto b = ReplyBuilder(q).Build();
    // A DNS header is 12 bytes, so 11 cannot hold even that.
    b.resize(11);
    return Action::Reply(b);
  });
  EXPECT_EQ(resolver.QueryOnce(address, cut.spec().c_str(), out), kPtrCorrupt);
  ScriptedDnsServer a_record([](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).A(192, 0, 2, 1).Ptr("later.example.org").Build());
  });
  // The A record comes first and ends the search; its address is handed out as dotted text, and
  // the PTR after it is not used.
  EXPECT_EQ(resolver.QueryOnce(address, a_record.spec().c_str(), out), kPtrFound);
  EXPECT_STREQ(out, "192.0.2.1");
  // A name longer than the caller's buffer is never handed out cut short.
  std::string long_name;
  // Six labels of 60 letters with their dots make 366 characters, and "org" brings the name to
  // 369. Each label stays under the DNS limit of 63, so only the total length is at issue.
  for (int i = 0; i < 6; ++i) long_name += std::string(60, 'a' + i) + ".";
  long_name += "org";
  ScriptedDnsServer too_long([&](const Query& q, int) {
    return Action::Reply(ReplyBuilder(q).Ptr(long_name).Build());
  });
  out[0] = '\0';
  EXPECT_EQ(resolver.QueryOnce(address, too_long.spec().c_str(), out), kPtrNoAnswer);
  EXPECT_STREQ(out, "");
  settings = saved;
}

TEST(PtrResolver, ShuttingDownEndsALookupInProgress) {
  platform::VirtualClock clock(0);  // frozen: only the flag can end the wait
  CM_settings saved = settings;
  settings.UseSocks5 = 0;
  ScriptedDnsServer silent(SilentScript());
  PtrResolver resolver;
  char out[kOwnDomainTextSize];
  std::atomic<int> r{-1};
  std::thread worker([&] { r = resolver.LookupName(Addr("10.1.1.1"), silent.spec().c_str(), "", out); });
  // The flag is to be set while the lookup waits for a reply, so the test first waits for the
  // query to arrive.
  ASSERT_TRUE(silent.WaitForQueries(1, std::chrono::milliseconds(5000)));
  resolver.shutting_down.store(1);
  worker.join();
  EXPECT_EQ(r.load(), kPtrShuttingDown);
  EXPECT_EQ(silent.query_count(), 1);
  settings = saved;
}

// Six threads make 30 calls for one address. The single query needs a lock that covers the whole
// lookup and the store: with a lock on the table alone, several threads could miss at once and
// each ask.
TEST_F(OwnDomainTest, ConcurrentCallersAreSerialised) {
  Serve("1.1.1.10.in-addr.arpa", "shared.example.org");
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        char out[kOwnDomainTextSize];
        DetectOwnDomain(Addr("10.1.1.1"), out);
        if (std::string(out) != "shared.example.org") wrong.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // One lookup; every other call found the stored answer.
  EXPECT_EQ(primary_->query_count(), 1);
}

}  // namespace
