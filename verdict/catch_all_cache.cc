/*
 * Keeps yes/no answers in one process-wide map, keyed by domain and exchanger together, and ages
 * them by tick count. Lookup gives kUnknown for a missing pair and for an expired one, which it
 * also removes; Store adds an answer or overwrites it with a new stamp. The map and its mutex sit
 * at file level, so the class object carries no state, and its instance methods take the lock
 * before they touch the table.
 */
#include "verdict/catch_all_cache.h"

#include <map>
#include <mutex>

#include "platform/clock.h"
#include "verdict/features.h"

namespace verdict {

namespace {

struct Entry {
  bool catch_all;
  uint32_t stamp;  // platform tick when stored
};

std::mutex cache_mutex;
std::map<std::string, Entry>& Table() {
  static auto* table = new std::map<std::string, Entry>();  // lives to the end of the process
  return *table;
}

std::string Key(const std::string& domain, const std::string& exchanger) {
  // The newline keeps pairs apart: without it "a.b" + "c" and "a." + "bc" would share a key.
  std::string key = domain + '\n' + exchanger;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

bool Fresh(const Entry& e, uint32_t now) {
  // Read at each test, so a new lifetime also applies to entries already stored. 3600 seconds
  // keeps an entry while its age is below 3,600,000 ticks; the 64-bit product cannot overflow.
  uint32_t lifetime = CatchAllLifetime();
  if (lifetime == 0) return true;
  // Unsigned difference: the wrap of the tick counter is harmless.
  return static_cast<uint64_t>(now - e.stamp) < static_cast<uint64_t>(lifetime) * 1000u;
}

}  // namespace

CatchAllCache& CatchAllCache::Global() {
  static CatchAllCache cache;
  return cache;
}

CatchAll CatchAllCache::Lookup(const std::string& domain, const std::string& exchanger) {
  std::lock_guard<std::mutex> guard(cache_mutex);
  auto& table = Table();
  auto it = table.find(Key(domain, exchanger));
  if (it == table.end()) return CatchAll::kUnknown;
  if (!Fresh(it->second, platform::TickCount())) {
    table.erase(it);
    return CatchAll::kUnknown;
  }
  return it->second.catch_all ? CatchAll::kYes : CatchAll::kNo;
}

void CatchAllCache::Store(const std::string& domain, const std::string& exchanger, bool catch_all) {
  std::lock_guard<std::mutex> guard(cache_mutex);
  auto& table = Table();
  const uint32_t now = platform::TickCount();
  // Overwriting a key adds no entry, so only a new key in a full table has to make room.
  if (table.size() >= kMaxEntries && table.find(Key(domain, exchanger)) == table.end()) {
    // Full: the stale entries go, else the oldest one.
    for (auto it = table.begin(); it != table.end();) {
      it = Fresh(it->second, now) ? std::next(it) : table.erase(it);
    }
    if (table.size() >= kMaxEntries) {
      auto oldest = table.begin();
      for (auto it = table.begin(); it != table.end(); ++it)
        if (now - it->second.stamp > now - oldest->second.stamp) oldest = it;
      table.erase(oldest);
    }
  }
  table[Key(domain, exchanger)] = Entry{catch_all, now};
}

void CatchAllCache::Flush() {
  std::lock_guard<std::mutex> guard(cache_mutex);
  Table().clear();
}

size_t CatchAllCache::Size() {
  std::lock_guard<std::mutex> guard(cache_mutex);
  return Table().size();
}

}  // namespace verdict
