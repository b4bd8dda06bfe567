// The exchanger cache: keys, first list wins, the reuse of never-hit entries
// once full, flush, and many threads at once.
#include "dns/dns_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_text.h"
#include "orblib/control.h"

namespace {

// A relay list in the shape the resolver holds it.
struct List {
  std::vector<std::string> names;
  std::vector<char*> hosts;
  std::vector<uint16_t> prefs;

  // The pointers are taken in a second pass, after `names` has reached its full size: growing the
  // vector can move the strings and would leave earlier pointers dangling.
  List(std::initializer_list<std::pair<const char*, uint16_t>> items) {
    for (const auto& [h, p] : items) {
      names.push_back(h);
      prefs.push_back(p);
    }
    for (auto& n : names) hosts.push_back(n.data());
  }
  int count() const { return static_cast<int>(prefs.size()); }
};

// What a lookup copied out, freed afterwards.
struct Out {
  char* relays[DnsCacheEntry::kMaxRelays] = {};
  uint16_t prefs[DnsCacheEntry::kMaxRelays] = {};
  int n = 0;
  // Frees the first n copies, so n has to be the count returned by the lookup that filled the
  // array.
  ~Out() {
    for (int i = 0; i < n; ++i) FreeRelayText(relays[i]);
  }
  std::string at(int i) const { return relays[i]; }
};

// Records the count in `out` so that its destructor frees the copies. An Out may be used again
// after a miss, but a second hit would overwrite pointers not yet freed.
int Lookup(DnsCache& cache, const char* address, Out* out) {
  out->n = cache.Lookup(address, out->relays, out->prefs);
  return out->n;
}

TEST(DnsCache, StoresAndCopiesOut) {
  DnsCache cache;
  List list{{"mx1.example.org", 10}, {"mx2.example.org", 20}};
  EXPECT_EQ(cache.Store("a@example.org", list.count(), list.hosts.data(), list.prefs.data()), 1);
  Out out;
  // Another local part finds the same entry, because the part before the at sign is not in the
  // key.
  ASSERT_EQ(Lookup(cache, "b@example.org", &out), 2);
  EXPECT_EQ(out.at(0), "mx1.example.org");
  EXPECT_EQ(out.prefs[1], 20);
  // The copies are the caller's own.
  EXPECT_NE(out.relays[0], cache.entries[0]->relays[0]);
  // Lookups count as hits and the store does not: one store and one lookup give 1.
  EXPECT_EQ(cache.entries[0]->hits, 1);
}

TEST(DnsCache, KeysAreTheTextAfterTheFirstAtAndCaseMatters) {
  DnsCache cache;
  List list{{"mx.example.org", 10}};
  ASSERT_EQ(cache.Store("a@example.org", 1, list.hosts.data(), list.prefs.data()), 1);
  Out miss1, miss2, hit;
  EXPECT_EQ(Lookup(cache, "a@Example.org", &miss1), 0);
  EXPECT_EQ(Lookup(cache, "example.org", &miss2), 0);
  EXPECT_EQ(Lookup(cache, "x@y@example.org", &miss2), 0);  // key "y@example.org"
  EXPECT_EQ(Lookup(cache, "@example.org", &hit), 1);
  // None of these has text after an at sign, so there is no key: both the lookup and the store
  // return 0.
  for (const char* none : {"", "a@", "@", "ab", "no-at-sign"}) {
    Out o;
    EXPECT_EQ(Lookup(cache, none, &o), 0) << none;
    EXPECT_EQ(cache.Store(none, 1, list.hosts.data(), list.prefs.data()), 0) << none;
  }
  // A null address is turned down before the output arrays, also null here, are touched.
  EXPECT_EQ(cache.Lookup(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(cache.entry_count, 1);
}

TEST(DnsCache, FirstListStaysAndBadListsAreRefused) {
  DnsCache cache;
  List first{{"first.example.org", 10}};
  List second{{"second.example.org", 5}, {"third.example.org", 6}};
  ASSERT_EQ(cache.Store("a@example.org", 1, first.hosts.data(), first.prefs.data()), 1);
  // A second list for a known domain is refused with 0; the lookup below still gets the single
  // relay of the first.
  EXPECT_EQ(cache.Store("b@example.org", 2, second.hosts.data(), second.prefs.data()), 0);
  Out out;
  ASSERT_EQ(Lookup(cache, "c@example.org", &out), 1);
  EXPECT_EQ(out.at(0), "first.example.org");

  EXPECT_EQ(cache.Store("a@zero.org", 0, first.hosts.data(), first.prefs.data()), 0);
  EXPECT_EQ(cache.entry_count, 1);
  // An empty relay text fails the fill but uses up a slot with an empty entry.
  List with_empty{{"ok.example.org", 1}, {"", 2}};
  EXPECT_EQ(cache.Store("a@empty.org", 2, with_empty.hosts.data(), with_empty.prefs.data()), 0);
  EXPECT_EQ(cache.entry_count, 2);
  EXPECT_EQ(cache.entries[1]->domain, nullptr);
  EXPECT_EQ(cache.entries[1]->relay_count, 0);
  Out none;
  EXPECT_EQ(Lookup(cache, "a@empty.org", &none), 0);
}

TEST(DnsCache, HundredRelaysStoredWhole) {
  DnsCache cache;
  std::vector<std::string> names;
  std::vector<char*> hosts;
  std::vector<uint16_t> prefs;
  // Entry i is named mxi and has preference i, so the last one kept can be checked by its number:
  // index 99 must hold mx99 with 99.
  for (int i = 0; i < 120; ++i) {
    names.push_back("mx" + std::to_string(i) + ".example.org");
    prefs.push_back(static_cast<uint16_t>(i));
  }
  for (auto& n : names) hosts.push_back(n.data());
  ASSERT_EQ(cache.Store("a@big.org", 100, hosts.data(), prefs.data()), 1);
  Out out;
  ASSERT_EQ(Lookup(cache, "a@big.org", &out), 100);
  EXPECT_EQ(out.at(99), "mx99.example.org");
  EXPECT_EQ(out.prefs[99], 99);
  // More than 100 are cut to 100.
  ASSERT_EQ(cache.Store("a@bigger.org", 120, hosts.data(), prefs.data()), 1);
  Out out2;
  EXPECT_EQ(Lookup(cache, "a@bigger.org", &out2), 100);
}

// Starts each test with every slot taken and no entry hit, the state in which a store has to
// replace something.
class FullCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // Distinct domains fill the slots in order, so d0.org lies in slot 0 and d5.org in slot 5; the
    // tests below rely on this.
    for (int i = 0; i < DnsCache::kMaxEntries; ++i) {
      const std::string address = "u@d" + std::to_string(i) + ".org";
      ASSERT_EQ(cache.Store(address.c_str(), 1, list.hosts.data(), list.prefs.data()), 1);
    }
    ASSERT_EQ(cache.entry_count, DnsCache::kMaxEntries);
  }
  // One successful lookup raises the entry's hit count, which protects it from being replaced.
  void Hit(int slot) {
    Out out;
    const std::string address = "u@d" + std::to_string(slot) + ".org";
    ASSERT_EQ(Lookup(cache, address.c_str(), &out), 1);
  }
  DnsCache cache;
  List list{{"mx.example.org", 10}};
};

TEST_F(FullCache, ReplacesTheFirstNeverHitEntry) {
  // SetUp only stores, so slot 0 is the first entry without a hit and is the one given up.
  ASSERT_EQ(cache.Store("u@new0.org", 1, list.hosts.data(), list.prefs.data()), 1);
  EXPECT_STREQ(cache.entries[0]->domain, "new0.org");
  Out gone;
  EXPECT_EQ(Lookup(cache, "u@d0.org", &gone), 0);

  // new0 (slot 0) hit now; slots 1 to 4 hit as well: the next goes to 5.
  Hit(1), Hit(2), Hit(3), Hit(4);
  Out o;
  ASSERT_EQ(Lookup(cache, "u@new0.org", &o), 1);
  ASSERT_EQ(cache.Store("u@new5.org", 1, list.hosts.data(), list.prefs.data()), 1);
  EXPECT_STREQ(cache.entries[5]->domain, "new5.org");
  // A replaced slot starts again at zero hits, so the newcomer can itself be replaced until
  // someone looks it up.
  EXPECT_EQ(cache.entries[5]->hits, 0);
  EXPECT_EQ(cache.entry_count, DnsCache::kMaxEntries);
}

TEST_F(FullCache, AllHitMeansNothingIsStored) {
  for (int i = 0; i < DnsCache::kMaxEntries; ++i) Hit(i);
  // Without an entry that was never hit there is no slot to reuse: the store returns 0 and the new
  // domain stays unknown.
  EXPECT_EQ(cache.Store("u@late.org", 1, list.hosts.data(), list.prefs.data()), 0);
  Out out;
  EXPECT_EQ(Lookup(cache, "u@late.org", &out), 0);
}

TEST_F(FullCache, FlushEmptiesAndTheNextStoreUsesSlotZero) {
  cache.Flush();
  EXPECT_EQ(cache.entry_count, 0);
  Out out;
  EXPECT_EQ(Lookup(cache, "u@d5.org", &out), 0);
  ASSERT_EQ(cache.Store("u@after.org", 1, list.hosts.data(), list.prefs.data()), 1);
  EXPECT_STREQ(cache.entries[0]->domain, "after.org");
}

TEST(DnsCache, ControlFlushEmptiesTheGlobalCache) {
  List list{{"mx.example.org", 10}};
  // This cache is shared by the whole process, so whatever earlier tests left in it is removed
  // first.
  dnsCache.Flush();
  ASSERT_EQ(dnsCache.Store("a@global.org", 1, list.hosts.data(), list.prefs.data()), 1);
  control.FlushDnsCache();
  Out out;
  EXPECT_EQ(Lookup(dnsCache, "a@global.org", &out), 0);
  EXPECT_EQ(dnsCache.entry_count, 0);
}

// Many workers store, look up and one flushes, all at once: every lookup
// returns either nothing or a whole list of its own domain.
TEST(DnsCache, ManyThreadsAtOnce) {
  DnsCache cache;
  // The workers only count mismatches; the test thread checks the sum after joining them.
  std::atomic<int> bad{0};
  // Holds the workers back until all eight exist, so that their work overlaps.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 400; ++i) {
        // Since 7 and 150 share no factor, each worker goes through all 150 domains, and different
        // workers meet on the same ones: worker 0 at i = 22 and worker 4 at i = 0 both get 4.
        const int d = (i * 7 + t) % 150;
        const std::string domain = "d" + std::to_string(d) + ".org";
        const std::string address = "u@" + domain;
        const std::string mx1 = "mx1." + domain, mx2 = "mx2." + domain;
        std::vector<std::string> names = {mx1, mx2};
        char* hosts[2] = {names[0].data(), names[1].data()};
        uint16_t prefs[2] = {1, 2};
        cache.Store(address.c_str(), 2, hosts, prefs);
        Out out;
        const int n = Lookup(cache, address.c_str(), &out);
        // Nothing found is allowed, because a flush can fall between the store and the lookup. A
        // list that is found must have both names, in order and of this domain.
        if (n != 0 && (n != 2 || out.at(0) != mx1 || out.at(1) != mx2)) bad.fetch_add(1);
        // Worker 0 flushes at i = 99, 199, 299 and 399, while the others go on storing and
        // reading.
        if (t == 0 && i % 100 == 99) cache.Flush();
      }
    });
  }
  go.store(true);
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Only 150 different domains are in play, so a higher count would mean that one was stored
  // twice.
  EXPECT_LE(cache.entry_count, 150);
}

}  // namespace
