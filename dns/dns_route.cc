#include "dns/dns_route.h"

#include <cstdint>

#include "frame/globals.h"
#include "transport/client_udp_sock.h"

void RecordDnsRoute(ClientUDPSock& udp) {
  if (settings.UseSocks5 != 0 && settings.UseMapping == 0) {
    const bool auth = settings.Socks5Auth != 0;
    udp.Initialize(settings.Socks5Addr, static_cast<uint16_t>(settings.Socks5Port & 0xFFFF),
                   nullptr, auth ? settings.Socks5Login : nullptr,
                   auth ? settings.Socks5Password : nullptr);
  } else {
    udp.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  }
}
