/*
 * Keeps relay lists by mail domain in a fixed array of heap-allocated entries, searched linearly
 * under one lock. A store copies the caller's texts in and a lookup copies them out, so callers
 * never hold pointers into an entry that another thread might clear. When the array is full, an
 * entry without hits gives up its place; if there is none, the new domain is not kept.
 */
#include "dns/dns_cache.h"

#include <cstring>
#include <new>

#include "dns/dns_text.h"
#include "platform/init_order.h"

namespace {

// The text after the first "@"; null when the address is missing, holds no
// "@" or is 2 characters or shorter. The key may be empty.
const char* KeyOf(const char* address) {
  // Reads at most 3 bytes, enough to recognise a length of 2 or less without walking a long
  // address.
  if (address == nullptr || strnlen(address, 3) <= 2) return nullptr;
  const char* at = strchr(address, '@');
  return at ? at + 1 : nullptr;
}

}  // namespace

DnsCacheEntry::DnsCacheEntry() : domain(nullptr), relay_count(0), relays{}, prefs{}, hits(0) {}

DnsCacheEntry::~DnsCacheEntry() { Clear(); }

bool DnsCacheEntry::Matches(const char* key) const {
  return domain != nullptr && key != nullptr && strcmp(domain, key) == 0;
}

int DnsCacheEntry::CopyOut(char** relays_out, uint16_t* prefs_out) const {
  int copied = 0;
  for (int i = 0; i < relay_count && i < kMaxRelays; ++i) {
    char* copy = DupRelayText(relays[i]);
    if (copy == nullptr) continue;
    relays_out[copied] = copy;
    // Loses nothing: Fill took the value from a uint16_t.
    prefs_out[copied] = static_cast<uint16_t>(prefs[i]);
    ++copied;
  }
  return copied;
}

int DnsCacheEntry::Fill(const char* key, int count, char* const* relays_in,
                        const uint16_t* prefs_in) {
  // Once domain is set the entry can match, so a failure further down has to call Clear, or a
  // partial relay list would be served.
  domain = DupRelayText(key);
  if (domain == nullptr) return 0;
  if (count > kMaxRelays) count = kMaxRelays;
  for (int i = 0; i < count; ++i) {
    const char* text = relays_in[i];
    char* copy = (text != nullptr && text[0] != '\0') ? DupRelayText(text) : nullptr;
    if (copy == nullptr) {
      Clear();
      return 0;
    }
    relays[relay_count] = copy;
    prefs[relay_count] = prefs_in[i];
    // Counted only after the copy is in place, so Clear frees exactly the texts stored so far.
    ++relay_count;
  }
  return 1;
}

void DnsCacheEntry::Clear() {
  for (int i = 0; i < relay_count; ++i) {
    FreeRelayText(relays[i]);
    relays[i] = nullptr;
  }
  relay_count = 0;
  FreeRelayText(domain);
  domain = nullptr;
  hits = 0;
}

DnsCache::DnsCache() : entry_count(0), entries{} {}

DnsCache::~DnsCache() { Flush(); }

int DnsCache::Lookup(const char* address, char** relays_out, uint16_t* prefs_out) {
  const char* key = KeyOf(address);
  if (key == nullptr || key[0] == '\0') return 0;
  platform::MutexLock hold(&cache_lock);
  for (int i = 0; i < entry_count; ++i) {
    DnsCacheEntry* entry = entries[i];
    if (entry != nullptr && entry->Matches(key)) {
      // One hit is enough to keep the entry from being reused until a flush.
      ++entry->hits;
      return entry->CopyOut(relays_out, prefs_out);
    }
  }
  return 0;
}

int DnsCache::Store(const char* address, int count, char* const* relays, const uint16_t* prefs) {
  const char* key = KeyOf(address);
  if (key == nullptr || key[0] == '\0' || count <= 0) return 0;
  platform::MutexLock hold(&cache_lock);
  for (int i = 0; i < entry_count; ++i) {
    if (entries[i] != nullptr && entries[i]->Matches(key)) return 0;
  }
  if (entry_count == kMaxEntries) {
    // Full: reuse the first entry that no lookup has needed since its fill.
    for (int i = 0; i < entry_count; ++i) {
      DnsCacheEntry* entry = entries[i];
      if (entry != nullptr && entry->hits == 0) {
        // Fill expects an empty entry: it would overwrite the old domain pointer without freeing
        // it and append after the old relays.
        entry->Clear();
        return entry->Fill(key, count, relays, prefs);
      }
    }
    return 0;
  }
  DnsCacheEntry* entry = new (std::nothrow) DnsCacheEntry();
  if (entry == nullptr) return 0;
  // The slot is used up even when the fill fails: the empty entry matches
  // nothing and, never looked up, is the first to be reused.
  entries[entry_count++] = entry;
  return entry->Fill(key, count, relays, prefs);
}

void DnsCache::Flush() {
  platform::MutexLock hold(&cache_lock);
  for (int i = 0; i < entry_count; ++i) {
    delete entries[i];
    entries[i] = nullptr;
  }
  entry_count = 0;
}

// The priority fixes when this global is constructed relative to other static objects that carry
// one.
__attribute__((init_priority(ORBLIB_INIT_DNS_CACHE))) DnsCache dnsCache;
