// The proxy route a check's settings name: the one reading of UseSocks5,
// the credentials and UseMapping that the SMTP and DNS sides both use.
#include "transport/proxy_route.h"

#include <gtest/gtest.h>

#include <cstring>

#include "orblib/settings.h"

namespace {

CM_settings ProxySettings(int use, int auth, int mapping) {
  CM_settings s;
  s.UseSocks5 = use;
  std::strcpy(s.Socks5Addr, "127.0.0.1");
  s.Socks5Port = 1080;
  s.Socks5Auth = auth;
  std::strcpy(s.Socks5Login, "user");
  std::strcpy(s.Socks5Password, "secret");
  s.UseMapping = mapping;
  return s;
}

TEST(ProxyRoute, SettingsNameTheRouteOfBothSides) {
  const CM_settings off = ProxySettings(0, 1, 0);
  EXPECT_TRUE(ProxyRouteOf(off).direct());
  EXPECT_FALSE(ProxyRouteOf(off).carries_dns);

  const CM_settings open = ProxySettings(1, 0, 0);
  ProxyRoute r = ProxyRouteOf(open);
  EXPECT_STREQ(r.host, "127.0.0.1");
  EXPECT_EQ(r.port, 1080);
  EXPECT_EQ(r.login, nullptr);  // no authentication asked: no credentials sent
  EXPECT_EQ(r.password, nullptr);
  EXPECT_TRUE(r.carries_dns);

  const CM_settings auth_mapped = ProxySettings(1, 1, 1);
  r = ProxyRouteOf(auth_mapped);
  EXPECT_STREQ(r.login, "user");
  EXPECT_STREQ(r.password, "secret");
  EXPECT_FALSE(r.carries_dns);  // mapping: DNS goes directly

  CM_settings wide = ProxySettings(1, 0, 0);
  wide.Socks5Port = 65536 + 25;  // only the low 16 bits name a port
  EXPECT_EQ(ProxyRouteOf(wide).port, 25);
}

}  // namespace
