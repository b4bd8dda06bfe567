// DNS server discovery from resolver configuration fixtures, and the token
// rule of AddDnsTokens.
#include "sysdns/dns_discovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

using namespace orblib::sysdns;

namespace {

class DiscoveryTest : public testing::Test {
 protected:
  void TearDown() override { SetResolverConfigPaths(nullptr, nullptr); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // Discovery with the given resolv.conf text (and stub upstream text when
  // given); returns the list, or "<false>" when discovery failed.
  std::string Discover(const std::string& resolv, const std::string* upstream = nullptr,
                       int size = kDnsListSize) {
    std::string resolv_path = Write("resolv.conf", resolv);
    std::string upstream_path =
        upstream != nullptr ? Write("upstream.conf", *upstream) : dir_.File("missing.conf");
    SetResolverConfigPaths(resolv_path.c_str(), upstream_path.c_str());
    std::string buffer(static_cast<size_t>(size), '\x7f');
    if (!DiscoverDnsServers(buffer.data(), size)) return "<false>";
    EXPECT_NE(buffer.find('\0'), std::string::npos);
    return buffer.c_str();
  }
  orblib_test::TempDir dir_{"orblib-sysdns"};
};

TEST_F(DiscoveryTest, ResolvConfVariants) {
  struct {
    std::string resolv;
    const char* list;
  } cases[] = {
      {"nameserver 192.0.2.1\nnameserver 192.0.2.2\n", "192.0.2.1\r\n192.0.2.2\r\n"},
      {"# comment\n; other comment\nsearch example.org\noptions ndots:2 timeout:1\n"
       "nameserver\t198.51.100.7  # office\n",
       "198.51.100.7\r\n"},
      {"nameserver 2001:db8::1\nnameserver 192.0.2.9\nnameserver fe80::1%eth0\n",
       "192.0.2.9\r\n"},
      {"nameserver 192.0.2.1\r\nnameserver 192.0.2.1\r\n", "192.0.2.1\r\n"},
      // substring rule: 10.0.0.1 is dropped after 10.0.0.12
      {"nameserver 10.0.0.12\nnameserver 10.0.0.1\nnameserver 10.0.0.3\n",
       "10.0.0.12\r\n10.0.0.3\r\n"},
      {"nameserver 300.1.1.1\nnameserver 1.2.3\nnameserver 1.2.3.4.5\nnameservers 1.1.1.1\n"
       "#nameserver 1.1.1.2\nnameserver 0x7f.0.0.1\nnameserver 192.0.2.44\n",
       "192.0.2.44\r\n"},
      {"  nameserver 192.0.2.5", "192.0.2.5\r\n"},  // no final line break
      {"", "\r\n"},                                 // readable, no server
      {"search example.org\n", "\r\n"},
      {"nameserver 127.0.0.1\n", "127.0.0.1\r\n"},  // a local resolver is used as it is
      {"# " + std::string(30000, 'c') + "\nnameserver " + std::string(20000, '1') + "\nnameserver 192.0.2.7\n",
       "192.0.2.7\r\n"},
      {std::string(100000, 'x') + "\nnameserver 192.0.2.99\n", "\r\n"},  // beyond what is read
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolv.substr(0, 80));
    EXPECT_EQ(Discover(c.resolv), c.list);
  }
}

TEST_F(DiscoveryTest, MissingOrUnreadableConfigurationIsFalse) {
  SetResolverConfigPaths(dir_.File("absent").c_str(), dir_.File("absent2").c_str());
  char list[kDnsListSize] = "junk";
  EXPECT_FALSE(DiscoverDnsServers(list, sizeof(list)));
  EXPECT_STREQ(list, "");

  // A folder in place of the file cannot be read either.
  SetResolverConfigPaths(dir_.path().c_str(), nullptr);
  EXPECT_FALSE(DiscoverDnsServers(list, sizeof(list)));

  if (geteuid() != 0) {  // root reads anything
    std::string path = Write("locked.conf", "nameserver 192.0.2.1\n");
    chmod(path.c_str(), 0);
    SetResolverConfigPaths(path.c_str(), nullptr);
    EXPECT_FALSE(DiscoverDnsServers(list, sizeof(list)));
  }
}

TEST_F(DiscoveryTest, SystemdStubUsesItsPublishedUpstreamList) {
  const std::string upstream = "# generated\nnameserver 203.0.113.10\nnameserver 203.0.113.11\n";
  EXPECT_EQ(Discover("nameserver 127.0.0.53\noptions edns0 trust-ad\n", &upstream),
            "203.0.113.10\r\n203.0.113.11\r\n");
  // Without a published list the stub itself is what there is.
  EXPECT_EQ(Discover("nameserver 127.0.0.53\n"), "127.0.0.53\r\n");
  // A published list without IPv4 servers does not replace the stub.
  const std::string v6_only = "nameserver 2001:db8::53\n";
  EXPECT_EQ(Discover("nameserver 127.0.0.53\n", &v6_only), "127.0.0.53\r\n");
  // A stub next to a real server: the configuration is taken as it stands.
  EXPECT_EQ(Discover("nameserver 127.0.0.53\nnameserver 192.0.2.8\n", &upstream),
            "127.0.0.53\r\n192.0.2.8\r\n");
}

TEST_F(DiscoveryTest, MoreServersThanFitGiveAShortenedList) {
  std::string resolv;
  for (int i = 0; i < 200; ++i)
    resolv += "nameserver 198.51." + std::to_string(100 + i / 100) + "." + std::to_string(i % 100 + 100) + "\n";
  std::string list = Discover(resolv);
  ASSERT_NE(list, "<false>");
  EXPECT_LE(list.size(), static_cast<size_t>(kDnsListSize - 1));
  EXPECT_EQ(list.substr(0, 16), "198.51.100.100\r\n");
  ASSERT_GE(list.size(), 2u);
  EXPECT_EQ(list.substr(list.size() - 2), "\r\n");  // only whole entries

  // A tiny capacity: nothing fits, never a write past it.
  std::string tiny = Discover("nameserver 192.0.2.1\n", nullptr, 8);
  EXPECT_EQ(tiny, "");
}

TEST_F(DiscoveryTest, PlatformNameNamesTheSource) {
  const std::string upstream = "nameserver 203.0.113.10\n";
  Write("resolv.conf", "nameserver 127.0.0.53\n");
  Write("upstream.conf", upstream);
  SetResolverConfigPaths(dir_.File("resolv.conf").c_str(), dir_.File("upstream.conf").c_str());
  char list[kDnsListSize];
  char platform[8];
  ASSERT_TRUE(DiscoverDnsServers(list, sizeof(list), platform, sizeof(platform)));
  EXPECT_STREQ(platform, "systemd");  // cut to the capacity
}

TEST(AddDnsTokensTest, SplitsAtTheDelimiterSetWithTheSubstringRule) {
  struct {
    const char* start;
    const char* text;
    const char* list;
    int added;
  } cases[] = {
      {"", "10.0.0.1, 10.0.0.2;10.0.0.3", "10.0.0.1\r\n10.0.0.2\r\n10.0.0.3\r\n", 3},
      {"", " \t,;\r\n:", "", 0},
      {"", "a:b\tc\nd", "a\r\nb\r\nc\r\nd\r\n", 4},
      {"10.0.0.12\r\n", "10.0.0.1 10.0.0.12 0.0.1 10.0.0.13", "10.0.0.12\r\n10.0.0.13\r\n", 1},
      {"", "1.1.1.1 1.1.1.1", "1.1.1.1\r\n", 1},
  };
  for (const auto& c : cases) {
    char list[kDnsListSize];
    snprintf(list, sizeof(list), "%s", c.start);
    EXPECT_EQ(AddDnsTokens(list, sizeof(list), c.text), c.added) << c.text;
    EXPECT_STREQ(list, c.list) << c.text;
  }
  // A token that does not fit is not appended, nothing is written past.
  char small[11] = "";
  EXPECT_EQ(AddDnsTokens(small, sizeof(small), "192.0.2.1"), 0);  // needs 12 with CR LF, NUL
  EXPECT_STREQ(small, "");
  char fits[16] = "";
  EXPECT_EQ(AddDnsTokens(fits, sizeof(fits), "192.0.2.1 9.9 8.8"), 1);
  EXPECT_STREQ(fits, "192.0.2.1\r\n");
}

}  // namespace
