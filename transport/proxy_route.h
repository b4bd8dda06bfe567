// The proxy route of a check, read from its settings in one place: whether
// connections go through the Socks5 proxy, with which credentials, and
// whether DNS datagrams go that way too. The SMTP connection and the DNS
// socket both record it (ClientTCPSock/ClientUDPSock::Initialize).
#pragma once

#include <cstdint>

class CM_settings;

struct ProxyRoute {
  const char* host = nullptr;      // null: no proxy, connect directly
  uint16_t port = 0;
  const char* login = nullptr;     // both null: no authentication
  const char* password = nullptr;
  bool carries_dns = false;        // DNS through the proxy's UDP relay too

  bool direct() const { return host == nullptr; }
};

// The route `s` names (UseSocks5, Socks5Addr, Socks5Port, Socks5Auth,
// Socks5Login, Socks5Password, UseMapping). Its texts point into `s`, which
// must outlive it.
ProxyRoute ProxyRouteOf(const CM_settings& s);
