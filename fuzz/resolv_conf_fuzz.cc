// The resolver configuration reader. The input holds two files split at
// its first NUL byte: the resolver configuration and the upstream list of
// the local stub (read only when the first names the stub alone). A third
// part would be pointless: the reader reads text. The first byte picks the
// capacity of the server list (0: the library's own size).
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"
#include "sysdns/dns_discovery.h"

using namespace orblib::sysdns;

namespace {

const fuzz::ScratchDir& Folder() {
  static const fuzz::ScratchDir* dir = new fuzz::ScratchDir("orblib-fuzz-resolv");
  return *dir;
}

}  // namespace

FUZZ_ENTRY(resolv_conf) {
  fuzz::InputReader in(data, size);
  const uint8_t selector = in.Byte();
  const int capacity = selector == 0 ? kDnsListSize : selector;
  const uint8_t* body = in.rest();
  const size_t body_size = in.rest_size();
  const auto* nul = body_size > 0 ? static_cast<const uint8_t*>(std::memchr(body, '\0', body_size)) : nullptr;
  const size_t first = nul != nullptr ? static_cast<size_t>(nul - body) : body_size;
  const uint8_t* second = nul != nullptr ? nul + 1 : body + body_size;
  const size_t second_size = body_size - first - (nul != nullptr ? 1 : 0);

  const std::string& dir = Folder().path();
  FUZZ_CHECK(!dir.empty());
  const std::string conf = dir + "/resolv.conf";
  const std::string upstream = dir + "/upstream.conf";
  FUZZ_CHECK(fuzz::WriteFile(conf, body, first));
  FUZZ_CHECK(fuzz::WriteFile(upstream, second, second_size));
  SetResolverConfigPaths(conf.c_str(), upstream.c_str());

  std::vector<char> list(static_cast<size_t>(capacity) + 1, '#');
  char source[32];
  const bool ok = DiscoverDnsServers(list.data(), capacity, source, sizeof source);
  SetResolverConfigPaths(nullptr, nullptr);
  FUZZ_CHECK(ok);
  FUZZ_CHECK(list[static_cast<size_t>(capacity)] == '#');
  const size_t used = strnlen(list.data(), static_cast<size_t>(capacity));
  FUZZ_CHECK(used < static_cast<size_t>(capacity));
  // Lines of the list end with CR LF.
  FUZZ_CHECK(used == 0 || (used >= 2 && list[used - 2] == '\r' && list[used - 1] == '\n'));
  FUZZ_CHECK(std::memchr(source, '\0', sizeof source) != nullptr);

  // The token splitter on the same text, appending to what was found.
  const std::string text(reinterpret_cast<const char*>(body), first);
  AddDnsTokens(list.data(), capacity, text.c_str());
  FUZZ_CHECK(list[static_cast<size_t>(capacity)] == '#');
  FUZZ_CHECK(strnlen(list.data(), static_cast<size_t>(capacity)) < static_cast<size_t>(capacity));
  return 0;
}
