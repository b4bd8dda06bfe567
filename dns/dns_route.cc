/*
 * Records the Socks5 proxy on the socket only for a non-direct route that carries DNS; otherwise
 * it records an empty one.
 */
#include "dns/dns_route.h"

#include <cstdint>

#include "transport/client_udp_sock.h"
#include "transport/proxy_route.h"

void RecordDnsRoute(ClientUDPSock& udp, const CM_settings& s) {
  const ProxyRoute route = ProxyRouteOf(s);
  if (!route.direct() && route.carries_dns) {
    udp.Initialize(route.host, route.port, nullptr, route.login, route.password);
  } else {
    udp.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  }
}
