// The load-time attach of liborblib.so, the library's one start-up place:
// runs once, after the library's global objects are built (the order is
// platform/init_order.h) and before the host can call anything. It sits
// above every component, so it may use all of them.
#include <atomic>

#include "frame/globals.h"
#include "frame/registry_keys.h"
#include "lang/language.h"
#include "lang/str_table.h"
#include "platform/init_order.h"
#include "platform/module.h"

namespace {

std::atomic<bool> attached{false};

__attribute__((constructor(ORBLIB_INIT_ATTACH))) void AttachLibrary() {
  if (attached.exchange(true)) return;
  languageOffset = 0;
  moduleHandle = platform::OwnModuleHandle();

  StringCallback callback = nullptr;
  // Language steps: the family key is opened for reading and writing but
  // not created (a failure is not reported: the locale decides then), the
  // language is chosen and both string tables are loaded, the key closed.
  platform::RegKey* family = OpenLanguageFamilyKey();
  SelectLanguage(moduleHandle, family, "English");
  platform::RegCloseKey(family);

  // Texts come from the tables first, then from the built-in string
  // resource; with no table loaded at all, from the resource alone.
  if (strTable.HasStrings() || defStrTable.HasStrings()) callback = StrTableLoadString;

  // Starts the socket layer and loads the settings. The attach succeeds
  // whatever this gives: without sockets the settings keep their defaults.
  control.InitializeLibrary(callback);
}

}  // namespace
