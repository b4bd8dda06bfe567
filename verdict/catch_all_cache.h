// What the catch-all probe found, per domain and exchanger, shared by every
// check of the process: once an exchanger has accepted (or refused) a
// mailbox that cannot exist for a domain, the next checks of that domain at
// that exchanger need not ask again. Entries expire after CatchAllLifetime()
// seconds (on the platform clock) and the table is bounded; the oldest
// entry goes first when it is full. Domains and exchangers are compared
// without regard to case.
#pragma once

#include <cstdint>
#include <string>

namespace verdict {

enum class CatchAll { kUnknown, kYes, kNo };

class CatchAllCache {
 public:
  static constexpr size_t kMaxEntries = 10000;

  static CatchAllCache& Global();

  CatchAll Lookup(const std::string& domain, const std::string& exchanger);
  void Store(const std::string& domain, const std::string& exchanger, bool catch_all);
  void Flush();
  size_t Size();
};

}  // namespace verdict
