// The load-time attach of liborblib.so: runs once, after the library's
// global objects are built (their init priorities are all below 1100) and
// before the host can call anything.
#include <atomic>

#include "frame/globals.h"
#include "platform/module.h"

namespace {

std::atomic<bool> attached{false};

__attribute__((constructor(1100))) void AttachLibrary() {
  if (attached.exchange(true)) return;
  languageOffset = 0;
  moduleHandle = platform::OwnModuleHandle();

  StringCallback callback = nullptr;
  // ---- Language steps: open the language family key (read and write, not
  // created; a failure is not reported), choose the interface language and
  // load the string tables (SelectLanguage(moduleHandle, key, "English")),
  // close the key, and set `callback` to StrTableLoadString so that texts
  // come from the tables first. Until then texts come from the built-in
  // string resource. ----

  // Starts the socket layer and loads the settings. The attach succeeds
  // whatever this gives: without sockets the settings keep their defaults.
  control.InitializeLibrary(callback);
}

}  // namespace
