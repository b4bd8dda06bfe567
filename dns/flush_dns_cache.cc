// The host's way to empty the exchanger cache.
#include "dns/dns_cache.h"
#include "orblib/control.h"

void CLibControl::FlushDnsCache() { dnsCache.Flush(); }
