// The settings store's file reader. The input is the text of the store
// file: it is parsed, written back and parsed again (which must give the
// same keys and values: the writer's promise that every value comes back
// with its type and bytes), and it is also put in place as the store file
// of a temporary folder, from which every setting is loaded.
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_entry.h"
#include "fuzz/fuzz_support.h"
#include "orblib/settings.h"
#include "platform/reg_text.h"
#include "platform/registry.h"

namespace {

bool SameStore(const platform::RegStoreData& a, const platform::RegStoreData& b) {
  if (a.keys.size() != b.keys.size()) return false;
  for (size_t k = 0; k < a.keys.size(); ++k) {
    const platform::RegKeyData& x = a.keys[k];
    const platform::RegKeyData& y = b.keys[k];
    if (x.path != y.path || x.values.size() != y.values.size()) return false;
    for (size_t v = 0; v < x.values.size(); ++v) {
      if (x.values[v].name != y.values[v].name || x.values[v].type != y.values[v].type ||
          x.values[v].bytes != y.values[v].bytes) {
        return false;
      }
    }
  }
  return true;
}

bool Terminated(const char* field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

}  // namespace

FUZZ_ENTRY(settings) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const platform::RegStoreData store = platform::ParseRegStore(text);
  const std::string written = platform::FormatRegStore(store);
  const platform::RegStoreData again = platform::ParseRegStore(written);
  FUZZ_CHECK(SameStore(store, again));
  FUZZ_CHECK(platform::FormatRegStore(again) == written);

  // The store file itself, read the way the library reads its settings.
  const std::string path = platform::StoreFilePath();
  FUZZ_CHECK(!path.empty());
  FUZZ_CHECK(fuzz::WriteFile(path, data, size));
  CM_settings loaded;
  loaded.LoadConfig();
  for (const char* field : {loaded.PrimaryDNS, loaded.SecondaryDNS, loaded.YourEmail, loaded.YourDomain,
                            loaded.Socks5Addr, loaded.Socks5Login, loaded.Socks5Password,
                            loaded.Socks5ExternalIP}) {
    FUZZ_CHECK(Terminated(field, CM_settings::kTextSize));
  }
  FUZZ_CHECK(Terminated(loaded.CmdDivider, CM_settings::kDividerSize));
  char language[100] = "";
  uint32_t length = sizeof language;
  loaded.LoadParamFromRegistry("LangName", language, &length);
  FUZZ_CHECK(Terminated(language, sizeof language));
  return 0;
}
