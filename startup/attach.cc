// The load-time attach of liborblib.so: runs once, after the library's
// global objects are built (their init priorities are all below 1100) and
// before the host can call anything.
#include <atomic>

#include "frame/globals.h"
#include "frame/registry_keys.h"
#include "platform/module.h"
#if ORBLIB_WITH_LANG
#include "lang/language.h"
#include "lang/str_table.h"
#endif

namespace {

std::atomic<bool> attached{false};

__attribute__((constructor(1100))) void AttachLibrary() {
  if (attached.exchange(true)) return;
  languageOffset = 0;
  moduleHandle = platform::OwnModuleHandle();

  StringCallback callback = nullptr;
#if ORBLIB_WITH_LANG
  // Language steps: the family key is opened for reading and writing but
  // not created (a failure is not reported: the locale decides then), the
  // language is chosen and both string tables are loaded, the key closed.
  platform::RegKey* family = OpenLanguageFamilyKey();
  SelectLanguage(moduleHandle, family, "English");
  platform::RegCloseKey(family);

  // Texts come from the tables first, then from the built-in string
  // resource; with no table loaded at all, from the resource alone.
  if (strTable.HasStrings() || defStrTable.HasStrings()) callback = StrTableLoadString;
#endif  // without the lang component (a partial developer build) texts come from the resource

  // Starts the socket layer and loads the settings. The attach succeeds
  // whatever this gives: without sockets the settings keep their defaults.
  control.InitializeLibrary(callback);
}

}  // namespace
