// The DNS settings refresh: SetDns, the first two entries, the comparison
// without case, and a save only when something changed.
#include "sysdns/dns_refresh.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "orblib/control.h"
#include "orblib/settings.h"
#include "sysdns/dns_discovery.h"
#include "tests/support/temp_dir.h"

using namespace orblib::sysdns;

namespace {

class RefreshTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a settings store of its own, so that "saved" can be seen
    // as the store's files appearing.
    const char* old = std::getenv("ORBLIB_CONFIG_DIR");
    saved_config_dir_ = old != nullptr ? old : "";
    setenv("ORBLIB_CONFIG_DIR", store_.path().c_str(), 1);
    std::snprintf(s_.PrimaryDNS, sizeof(s_.PrimaryDNS), "%s", "Primary.Example");
    std::snprintf(s_.SecondaryDNS, sizeof(s_.SecondaryDNS), "%s", "192.0.2.200");
    s_.SetDns = 0;
  }
  void TearDown() override {
    SetResolverConfigPaths(nullptr, nullptr);
    setenv("ORBLIB_CONFIG_DIR", saved_config_dir_.c_str(), 1);
  }
  void UseResolvConf(const std::string& text) {
    std::string path = files_.File("resolv.conf");
    std::ofstream(path, std::ios::binary) << text;
    SetResolverConfigPaths(path.c_str(), files_.File("none").c_str());
  }
  bool StoreWritten() const { return !std::filesystem::is_empty(store_.path()); }
  CM_settings Reloaded() const {
    CM_settings fresh;
    fresh.LoadConfig();
    return fresh;
  }

  orblib_test::TempDir store_{"orblib-refresh-store"};
  orblib_test::TempDir files_{"orblib-refresh-files"};
  std::string saved_config_dir_;
  CM_settings s_;
};

TEST_F(RefreshTest, FirstTwoServersReplaceTheSettingsAndAreSaved) {
  UseResolvConf("nameserver 192.0.2.1\nnameserver 192.0.2.2\nnameserver 192.0.2.3\n");
  RefreshDnsSettings(&s_);
  EXPECT_STREQ(s_.PrimaryDNS, "192.0.2.1");
  EXPECT_STREQ(s_.SecondaryDNS, "192.0.2.2");  // the third never gets in
  ASSERT_TRUE(StoreWritten());
  CM_settings saved = Reloaded();
  EXPECT_STREQ(saved.PrimaryDNS, "192.0.2.1");
  EXPECT_STREQ(saved.SecondaryDNS, "192.0.2.2");
}

TEST_F(RefreshTest, SameServersApartFromCaseChangeNothing) {
  // Equal to the settings without regard to case: nothing changes, no save.
  std::snprintf(s_.PrimaryDNS, sizeof(s_.PrimaryDNS), "%s", "192.0.2.1");
  UseResolvConf("nameserver 192.0.2.1\nnameserver 192.0.2.200\n");
  RefreshDnsSettings(&s_);
  EXPECT_FALSE(StoreWritten());
  EXPECT_STREQ(s_.SecondaryDNS, "192.0.2.200");
}

TEST_F(RefreshTest, OnlyTheSecondChanged) {
  std::snprintf(s_.PrimaryDNS, sizeof(s_.PrimaryDNS), "%s", "192.0.2.1");
  UseResolvConf("nameserver 192.0.2.1\nnameserver 192.0.2.77\n");
  RefreshDnsSettings(&s_);
  EXPECT_STREQ(s_.PrimaryDNS, "192.0.2.1");
  EXPECT_STREQ(s_.SecondaryDNS, "192.0.2.77");
  EXPECT_TRUE(StoreWritten());
}

TEST_F(RefreshTest, OneServerLeavesTheSecondaryAlone) {
  UseResolvConf("nameserver 198.51.100.4\n");
  RefreshDnsSettings(&s_);
  EXPECT_STREQ(s_.PrimaryDNS, "198.51.100.4");
  EXPECT_STREQ(s_.SecondaryDNS, "192.0.2.200");
  EXPECT_TRUE(StoreWritten());
}

TEST_F(RefreshTest, NothingDiscoveredChangesNothing) {
  for (const char* text : {"", "search example.org\n", "nameserver 2001:db8::1\n"}) {
    UseResolvConf(text);  // a lone CR LF
    RefreshDnsSettings(&s_);
    EXPECT_STREQ(s_.PrimaryDNS, "Primary.Example") << text;
    EXPECT_STREQ(s_.SecondaryDNS, "192.0.2.200") << text;
    EXPECT_FALSE(StoreWritten()) << text;
  }
  SetResolverConfigPaths(files_.File("missing").c_str(), nullptr);
  RefreshDnsSettings(&s_);
  EXPECT_STREQ(s_.PrimaryDNS, "Primary.Example");
  EXPECT_FALSE(StoreWritten());
}

TEST_F(RefreshTest, ListEntriesAreComparedWithoutCase) {
  struct {
    const char* list;
    const char* primary;
    const char* secondary;
    bool saved;
  } cases[] = {
      // equal apart from case, second differs: only the second changes
      {"PRIMARY.example\r\nns2.example\r\n", "Primary.Example", "ns2.example", true},
      {"primary.EXAMPLE\r\n192.0.2.200\r\n", "Primary.Example", "192.0.2.200", false},
      // one entry without a line break: primary only
      {"ns9.example", "ns9.example", "192.0.2.200", true},
      {"PRIMARY.EXAMPLE", "Primary.Example", "192.0.2.200", false},
      // a lone CR LF, an empty first entry, a third entry
      {"\r\n", "Primary.Example", "192.0.2.200", false},
      {"\r\nns2.example\r\n", "Primary.Example", "ns2.example", true},
      {"a.example\r\nb.example\r\nc.example\r\n", "a.example", "b.example", true},
      {"a.example\r\nb.example", "a.example", "b.example", true},
  };
  for (const auto& c : cases) {
    CM_settings s = s_;
    EXPECT_EQ(ApplyDnsList(&s, c.list), c.saved) << c.list;
    EXPECT_STREQ(s.PrimaryDNS, c.primary) << c.list;
    EXPECT_STREQ(s.SecondaryDNS, c.secondary) << c.list;
  }
  // An entry longer than the field is cut to it, never written past it.
  std::string long_entry(400, 'n');
  CM_settings s = s_;
  EXPECT_TRUE(ApplyDnsList(&s, (long_entry + "\r\n").c_str()));
  EXPECT_EQ(std::string(s.PrimaryDNS), long_entry.substr(0, CM_settings::kTextSize - 1));
}

TEST_F(RefreshTest, SetDnsKeepsTheChosenServers) {
  s_.SetDns = 1;
  UseResolvConf("nameserver 192.0.2.1\nnameserver 192.0.2.2\n");
  RefreshDnsSettings(&s_);
  EXPECT_STREQ(s_.PrimaryDNS, "Primary.Example");
  EXPECT_STREQ(s_.SecondaryDNS, "192.0.2.200");
  EXPECT_FALSE(StoreWritten());
}

TEST_F(RefreshTest, UpdateDnsRefreshesTheLibrarySettings) {
  CM_settings* global = control.GetSettingsPtr();
  ASSERT_NE(global, nullptr);
  CM_settings before = *global;
  global->SetDns = 0;
  UseResolvConf("nameserver 203.0.113.5\nnameserver 203.0.113.6\n");
  control.UpdateDNS();
  EXPECT_STREQ(global->PrimaryDNS, "203.0.113.5");
  EXPECT_STREQ(global->SecondaryDNS, "203.0.113.6");
  *global = before;
}

}  // namespace
