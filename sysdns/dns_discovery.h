// Discovery of the DNS servers that the system itself uses.
//
// The servers come from the resolver configuration (/etc/resolv.conf). When
// it names only the local stub of systemd-resolved (127.0.0.53 or
// 127.0.0.54), the stub's published upstream list is used instead, where one
// exists. Only IPv4 servers are listed: the library speaks IPv4 only.
#pragma once

#include <cstddef>

// Capacity of a server list, NUL included.
namespace orblib::sysdns {

constexpr int kDnsListSize = 1024;

// Fills `list` (capacity `size`) with the servers as dotted addresses, each
// followed by CR LF, in the order the configuration names them. Returns false
// when the configuration cannot be read (list empty). A readable
// configuration that names no IPv4 server gives the list CR LF alone and
// true. Servers that do not fit the capacity are left out. `platform`, when
// not null, receives a short name of the source that was read.
bool DiscoverDnsServers(char* list, int size = kDnsListSize, char* platform = nullptr,
                        int platform_size = 0);

// Splits `text` at any of " ,;\t\r\n:" and appends each token, followed by
// CR LF, unless it already occurs anywhere in `list` as a substring (so
// 10.0.0.1 is not added after 10.0.0.12). A token that would not fit the
// capacity is not appended. Returns the number of tokens appended.
int AddDnsTokens(char* list, int size, const char* text);

// Where the configuration is read from. The defaults are the system's files;
// the environment variables ORBLIB_RESOLV_CONF and ORBLIB_RESOLV_UPSTREAM
// override them, and tests can set them directly (null restores the default).
void SetResolverConfigPaths(const char* resolv_conf, const char* stub_upstream);

}  // namespace orblib::sysdns
