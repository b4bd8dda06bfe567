// Loads liborblib.so as a host does and checks what the attach left: the
// settings read from the store, texts served from the library's own module,
// and the socket layer started.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "orblib/control.h"
#include "orblib/settings.h"
#include "tests/support/config_dir.h"

namespace {

// The exported members, reached by their symbol names, because this test
// program links no part of the library itself.
using GetSettingsFn = CM_settings* (*)(CLibControl*);
using LoadStringFn = int (*)(CLibControl*, void*, uint32_t, char*, int);
using InitStringFn = void (*)(CLibStrings*, unsigned long, char*, int);
using InitializeFn = int (*)(CLibControl*, StringCallback);
using UninitializeFn = void (*)(CLibControl*);

TEST(Attach, LoadingTheLibraryAttachesIt) {
  orblib_test::ScopedConfigDir config;
  // Written as the library writes its store; Timeout 7, a sender address.
  config.WriteStore(
      "[SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB]\n"
      "\"Timeout\"=dword:00000007\n"
      "\"YourEmail\"=\"checker@example.org\"\n");

  // The attach picks the language from the locale: English, whoever runs this.
  setenv("LC_ALL", "C", 1);
  void* library = dlopen(ORBLIB_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, library) << dlerror();
  auto* control = static_cast<CLibControl*>(dlsym(library, "control"));
  auto get_settings = reinterpret_cast<GetSettingsFn>(dlsym(library, "_ZN11CLibControl14GetSettingsPtrEv"));
  auto load_string = reinterpret_cast<LoadStringFn>(dlsym(library, "_ZN11CLibControl11LoadStringAEPvjPci"));
  auto init_string = reinterpret_cast<InitStringFn>(dlsym(library, "_ZN11CLibStrings10InitStringEmPci"));
  auto initialize =
      reinterpret_cast<InitializeFn>(dlsym(library, "_ZN11CLibControl17InitializeLibraryEPFiPvjPciE"));
  auto uninitialize = reinterpret_cast<UninitializeFn>(dlsym(library, "_ZN11CLibControl19UninitializeLibraryEv"));
  ASSERT_TRUE(control && get_settings && load_string && init_string && initialize && uninitialize);

  // Step 6: the settings were loaded from the store.
  CM_settings* s = get_settings(control);
  EXPECT_EQ(7, s->Timeout);
  EXPECT_STREQ("checker@example.org", s->YourEmail);
  EXPECT_EQ(10, s->Threads);  // not stored: the default

  // Step 2: the module handle is the library's, so its texts are found.
  Dl_info info;
  ASSERT_NE(0, dladdr(control, &info));
  char buffer[64] = "";
  EXPECT_EQ(5, load_string(control, info.dli_fbase, 481, buffer, sizeof buffer));
  EXPECT_STREQ("Exist", buffer);
  CLibStrings strings;
  memset(buffer, 0, sizeof buffer);
  init_string(&strings, 99, buffer, sizeof buffer);
  EXPECT_STREQ(" Secondary DNS result", buffer);

#if ORBLIB_WITH_TABLES
  // Steps 3 to 5 installed the string tables' callback; a start without a
  // callback keeps it.
  const StringCallback tables = control->stringCallback;
  EXPECT_NE(nullptr, tables);
#else
  EXPECT_EQ(nullptr, control->stringCallback);
#endif

  // A later start reloads the store, as the attach did.
  config.WriteStore("[SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB]\n\"Timeout\"=dword:00000000\n");
  EXPECT_EQ(1, initialize(control, nullptr));
  EXPECT_EQ(0, s->Timeout);
#if ORBLIB_WITH_TABLES
  EXPECT_EQ(tables, control->stringCallback);
#endif
  uninitialize(control);
  uninitialize(control);  // balances the start made by the attach
  dlclose(library);
}

}  // namespace
