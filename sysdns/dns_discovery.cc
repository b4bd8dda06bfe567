// DNS server discovery from the resolver configuration files.
#include "sysdns/dns_discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/bounded_text.h"

namespace orblib::sysdns {
namespace {

constexpr char kNtDelimiters[] = " ,;\t\r\n:";
constexpr char kDefaultResolvConf[] = "/etc/resolv.conf";
constexpr char kDefaultStubUpstream[] = "/run/systemd/resolve/resolv.conf";
// resolv.conf files are small; what lies beyond this is not read.
constexpr size_t kMaxConfigBytes = 64 * 1024;
constexpr size_t kPathSize = 4096;

char resolv_conf_path[kPathSize] = "";
char stub_upstream_path[kPathSize] = "";

void CopyBounded(char* out, size_t size, const char* text) {
  platform::CopyBounded({out, size}, text);
}

const char* PathOf(const char* configured, const char* env_name, const char* fallback) {
  if (configured[0] != '\0') return configured;
  const char* env = std::getenv(env_name);
  if (env != nullptr && env[0] != '\0') return env;
  return fallback;
}

// Reads at most kMaxConfigBytes of `path` into `buffer`. Returns the length,
// or -1 when the file cannot be opened or read.
long ReadConfig(const char* path, char* buffer) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t used = 0;
  while (used < kMaxConfigBytes) {
    ssize_t got = read(fd, buffer + used, kMaxConfigBytes - used);
    if (got < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return -1;
    }
    if (got == 0) break;
    used += static_cast<size_t>(got);
  }
  close(fd);
  return static_cast<long>(used);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Calls add(address) for every IPv4 "nameserver" of the configuration text,
// in order. IPv6 servers and malformed entries are passed over.
template <typename Add>
void ForEachNameserver(const char* text, size_t length, Add add) {
  size_t i = 0;
  while (i < length) {
    size_t line_end = i;
    while (line_end < length && text[line_end] != '\n') ++line_end;
    size_t p = i;
    while (p < line_end && IsSpace(text[p])) ++p;
    constexpr char kKeyword[] = "nameserver";
    constexpr size_t kKeywordLength = sizeof(kKeyword) - 1;
    if (line_end - p > kKeywordLength && std::memcmp(text + p, kKeyword, kKeywordLength) == 0 &&
        IsSpace(text[p + kKeywordLength])) {
      p += kKeywordLength;
      while (p < line_end && IsSpace(text[p])) ++p;
      size_t q = p;
      while (q < line_end && !IsSpace(text[q]) && text[q] != '#' && text[q] != ';') ++q;
      char address[INET_ADDRSTRLEN];  // 16: a dotted IPv4 address and its NUL
      in_addr parsed;
      if (q > p && q - p < sizeof(address)) {
        std::memcpy(address, text + p, q - p);
        address[q - p] = '\0';
        if (inet_pton(AF_INET, address, &parsed) == 1) add(address);
      }
    }
    i = line_end + 1;
  }
}

// The servers of one configuration file. Returns false when it can't be read.
struct ServerSet {
  static constexpr int kMax = 64;
  char entries[kMax][INET_ADDRSTRLEN];
  int count = 0;
};

bool ReadServers(const char* path, ServerSet* set) {
  char* buffer = static_cast<char*>(std::malloc(kMaxConfigBytes));
  if (buffer == nullptr) return false;
  long length = ReadConfig(path, buffer);
  if (length >= 0) {
    ForEachNameserver(buffer, static_cast<size_t>(length), [set](const char* address) {
      if (set->count < ServerSet::kMax) CopyBounded(set->entries[set->count++], INET_ADDRSTRLEN, address);
    });
  }
  std::free(buffer);
  return length >= 0;
}

bool IsResolvedStub(const char* address) {
  return std::strcmp(address, "127.0.0.53") == 0 || std::strcmp(address, "127.0.0.54") == 0;
}

}  // namespace

void SetResolverConfigPaths(const char* resolv_conf, const char* stub_upstream) {
  CopyBounded(resolv_conf_path, kPathSize, resolv_conf != nullptr ? resolv_conf : "");
  CopyBounded(stub_upstream_path, kPathSize, stub_upstream != nullptr ? stub_upstream : "");
}

int AddDnsTokens(char* list, int size, const char* text) {
  if (list == nullptr || size <= 0 || text == nullptr) return 0;
  int added = 0;
  size_t used = strnlen(list, static_cast<size_t>(size));
  if (used >= static_cast<size_t>(size)) return 0;  // not a terminated list
  const char* p = text;
  while (*p != '\0') {
    size_t skip = std::strspn(p, kNtDelimiters);
    p += skip;
    size_t n = std::strcspn(p, kNtDelimiters);
    if (n == 0) break;
    // Substring test against the list as it stands.
    bool present = false;
    for (size_t at = 0; !present && at + n <= used; ++at) present = std::memcmp(list + at, p, n) == 0;
    if (!present && used + n + 2 < static_cast<size_t>(size)) {
      std::memcpy(list + used, p, n);
      std::memcpy(list + used + n, "\r\n", 2);
      used += n + 2;
      list[used] = '\0';
      ++added;
    }
    p += n;
  }
  return added;
}

bool DiscoverDnsServers(char* list, int size, char* platform, int platform_size) {
  if (list == nullptr || size <= 0) return false;
  list[0] = '\0';
  const char* path = PathOf(resolv_conf_path, "ORBLIB_RESOLV_CONF", kDefaultResolvConf);
  ServerSet servers;
  if (!ReadServers(path, &servers)) return false;

  // Only the systemd-resolved stub: ask for what the stub itself uses.
  bool only_stub = servers.count > 0;
  for (int i = 0; i < servers.count; ++i) only_stub = only_stub && IsResolvedStub(servers.entries[i]);
  const char* source = "resolv.conf";
  if (only_stub) {
    ServerSet upstream;
    const char* upstream_path =
        PathOf(stub_upstream_path, "ORBLIB_RESOLV_UPSTREAM", kDefaultStubUpstream);
    if (ReadServers(upstream_path, &upstream) && upstream.count > 0) {
      servers = upstream;
      source = "systemd-resolved";
    }
  }
  if (platform != nullptr && platform_size > 0) CopyBounded(platform, static_cast<size_t>(platform_size), source);

  if (servers.count == 0) {
    // Read, but naming no server: the list is a lone line break.
    if (size > 2) CopyBounded(list, static_cast<size_t>(size), "\r\n");
    return true;
  }
  for (int i = 0; i < servers.count; ++i) AddDnsTokens(list, size, servers.entries[i]);
  return true;
}

}  // namespace orblib::sysdns
