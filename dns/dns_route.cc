#include "dns/dns_route.h"

#include <cstdint>

#include "orblib/settings.h"
#include "transport/client_udp_sock.h"

void RecordDnsRoute(ClientUDPSock& udp, const CM_settings& s) {
  if (s.UseSocks5 != 0 && s.UseMapping == 0) {
    const bool auth = s.Socks5Auth != 0;
    udp.Initialize(s.Socks5Addr, static_cast<uint16_t>(s.Socks5Port & 0xFFFF), nullptr,
                   auth ? s.Socks5Login : nullptr, auth ? s.Socks5Password : nullptr);
  } else {
    udp.Initialize(nullptr, 0, nullptr, nullptr, nullptr);
  }
}
