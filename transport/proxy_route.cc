#include "transport/proxy_route.h"

#include "orblib/settings.h"

ProxyRoute ProxyRouteOf(const CM_settings& s) {
  ProxyRoute route;
  if (s.UseSocks5 == 0) return route;
  route.host = s.Socks5Addr;
  route.port = static_cast<uint16_t>(s.Socks5Port & 0xFFFF);
  if (s.Socks5Auth != 0) {
    route.login = s.Socks5Login;
    route.password = s.Socks5Password;
  }
  // With mapping on, DNS never goes through the proxy.
  route.carries_dns = s.UseMapping == 0;
  return route;
}
