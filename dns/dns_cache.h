// DnsCache: the exchanger cache. It remembers, for the life of the loaded
// library, the relay list DNS gave for each domain, so that a second check in
// the same domain needs no DNS traffic. One global instance, `dnsCache`, is
// shared by every worker thread.
//
// The key of an address is the text after its first "@", compared byte for
// byte (so case matters). Entries never expire: they leave by a flush, or by
// being reused while never looked up once the cache is full.
#pragma once

#include <cstdint>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"

class DnsCacheEntry {
 public:
  static constexpr int kMaxRelays = 100;

  DnsCacheEntry();
  ~DnsCacheEntry();
  DnsCacheEntry(const DnsCacheEntry&) = delete;
  DnsCacheEntry& operator=(const DnsCacheEntry&) = delete;

  // The entry is filled and its domain equals `key` byte for byte.
  bool Matches(const char* key) const;
  // New copies of every relay into the caller's arrays (room for 100); a
  // copy that cannot be made is skipped. Returns the number copied.
  int CopyOut(char** relays_out, uint16_t* prefs_out) const;
  // All or nothing, on an empty entry: the key and the first `count` relays
  // (at most 100). An empty or missing relay text fails the fill and leaves
  // the entry empty. Returns 1 when filled.
  int Fill(const char* key, int count, char* const* relays, const uint16_t* prefs);
  // Frees every text; relay_count and hits become 0.
  void Clear();

  char* domain;
  int relay_count;
  char* relays[kMaxRelays];
  int32_t prefs[kMaxRelays];
  int hits;  // lookups answered since the entry was last filled
};

class DnsCache {
 public:
  static constexpr int kMaxEntries = 1000;

  DnsCache();
  ~DnsCache();
  DnsCache(const DnsCache&) = delete;
  DnsCache& operator=(const DnsCache&) = delete;

  // Copies the cached relays of the address's domain; returns how many (0
  // when the domain is not cached). The copies belong to the caller and are
  // freed with FreeRelayText.
  int Lookup(const char* address, char** relays_out, uint16_t* prefs_out) EXCLUDES(cache_lock);
  // Remembers the first `count` relays for the address's domain. Returns 1
  // when stored; 0 for no key, count 0, a domain already cached, a cache
  // full of entries that were all looked up, or a relay that can't be kept.
  int Store(const char* address, int count, char* const* relays, const uint16_t* prefs)
      EXCLUDES(cache_lock);
  // Deletes every entry.
  void Flush() EXCLUDES(cache_lock);

  // Held for the whole of each operation, copies included, never across
  // DNS traffic.
  platform::Mutex cache_lock;
  int entry_count GUARDED_BY(cache_lock);
  DnsCacheEntry* entries[kMaxEntries] GUARDED_BY(cache_lock);
};

// The library's one exchanger cache.
extern DnsCache dnsCache;
