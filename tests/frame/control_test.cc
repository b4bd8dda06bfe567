/*
 * Exercises the control inside the test process: which one is current, where texts come from, what
 * starting and stopping the library changes, and that the settings are shared. A text request
 * through LoadMessage, InitString or LoadStringA ends either in a host callback, which notes its
 * arguments in host_call, or in the built-in resource. The fixture saves the five globals that the
 * tests change and puts them back afterwards. A successful InitializeLibrary needs a matching
 * UninitializeLibrary, or the count of socket layer starts stays raised for later tests.
 */
#include "orblib/control.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/globals.h"
#include "frame/messages.h"
#include "platform/registry.h"
#include "platform/socket_layer.h"
#include "tests/support/config_dir.h"

namespace {

// What the host's callback saw last.
struct HostCall {
  void* module = nullptr;
  uint32_t id = 0;
  int size = 0;
  int calls = 0;
};
// Global because a StringCallback is a plain function pointer with no context argument. SetUp
// resets it, so call counts start at zero in each test.
HostCall host_call;

// Gives the same nine characters for any id, cut to the buffer: size 8 gives min(7, 9) = 7
// characters and the NUL at index 7. The size must be at least 1, as size - 1 becomes the copy
// length.
int HostCallback(void* module, uint32_t id, char* buffer, int size) {
  host_call.module = module;
  host_call.id = id;
  host_call.size = size;
  ++host_call.calls;
  const char text[] = "host text";
  const int n = std::min<int>(size - 1, static_cast<int>(sizeof text - 1));
  memcpy(buffer, text, static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

int OtherCallback(void*, uint32_t, char* buffer, int size) {
  if (size > 0) buffer[0] = '\0';
  return 0;
}

// Leaves the library's globals as each test found them.
class Control : public testing::Test {
 protected:
  void SetUp() override {
    saved_callback_ = control.stringCallback;
    saved_current_ = currentControl;
    saved_module_ = moduleHandle;
    saved_offset_ = languageOffset;
    saved_settings_ = settings;
    host_call = HostCall();
  }
  // Runs after the test's local controls have ended, so the saved pointer makes the global control
  // current again even when the end of a local one left none.
  void TearDown() override {
    control.stringCallback = saved_callback_;
    currentControl = saved_current_;
    moduleHandle = saved_module_;
    languageOffset = saved_offset_;
    settings = saved_settings_;
  }
  std::string Message(uint32_t id) {
    // The marker text tells a call that wrote nothing from one that delivered an empty text.
    char buffer[300] = "untouched";
    LoadMessage(id, buffer, sizeof buffer);
    return buffer;
  }
  // Stores Timeout in the library's key of the current store.
  void StoreTimeout(int32_t value) {
    // Writes through the registry layer and leaves the global settings alone, so only a reload can
    // bring the value in.
    platform::ScopedRegKey key;
    ASSERT_EQ(platform::kRegOk, platform::RegCreateKey(nullptr, "SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB",
                                                       platform::kKeyAllAccess, key.receive()));
    platform::RegSetValue(key.get(), "Timeout", platform::kRegDword, &value, 4);
  }

  orblib_test::ScopedConfigDir config_;
  StringCallback saved_callback_;
  CLibControl* saved_current_;
  void* saved_module_;
  int saved_offset_;
  CM_settings saved_settings_;
};

TEST_F(Control, TheGlobalControlIsCurrentAndServesTheResource) {
  EXPECT_EQ(&control, currentControl);
  control.stringCallback = nullptr;
  EXPECT_EQ("DNS REPLY: requested domain not found (3)", Message(83));
  EXPECT_EQ("", Message(420));
}

TEST_F(Control, HostCallbackGetsEveryMessageWithTheModuleAndId) {
  // Only the address matters: the callback records the module handle and never follows it.
  int marker = 0;
  moduleHandle = &marker;
  ASSERT_EQ(1, control.InitializeLibrary(HostCallback));
  EXPECT_EQ("host text", Message(96));
  EXPECT_EQ(&marker, host_call.module);
  EXPECT_EQ(96u, host_call.id);
  EXPECT_EQ(300, host_call.size);
  control.UninitializeLibrary();
}

TEST_F(Control, InitializeWithNullKeepsTheInstalledCallback) {
  ASSERT_EQ(1, control.InitializeLibrary(HostCallback));
  ASSERT_EQ(1, control.InitializeLibrary(nullptr));
  EXPECT_EQ(HostCallback, control.stringCallback);
  EXPECT_EQ("host text", Message(481));
  ASSERT_EQ(1, control.InitializeLibrary(OtherCallback));
  EXPECT_EQ(OtherCallback, control.stringCallback);
  // The start with null counted as well, so three starts need three stops.
  control.UninitializeLibrary();
  control.UninitializeLibrary();
  control.UninitializeLibrary();
}

TEST_F(Control, InitializeStartsSocketsAndReloadsSettings) {
  StoreTimeout(9);
  // Later checks are relative to this count, because other starts may already be in force.
  const int starts = platform::SocketLayerStarts();
  // Differs from the stored 9, so finding 9 afterwards proves the reload.
  settings.Timeout = 1;
  ASSERT_EQ(1, control.InitializeLibrary(nullptr));
  EXPECT_EQ(starts + 1, platform::SocketLayerStarts());
  EXPECT_EQ(9, settings.Timeout);
  // Every call reloads, discarding values not saved.
  settings.Timeout = 1;
  ASSERT_EQ(1, control.InitializeLibrary(nullptr));
  EXPECT_EQ(9, settings.Timeout);
  control.UninitializeLibrary();
  control.UninitializeLibrary();
  EXPECT_EQ(starts, platform::SocketLayerStarts());
}

TEST_F(Control, FailedSocketStartLoadsNoSettings) {
  StoreTimeout(9);
  settings.Timeout = 3;
  const int starts = platform::SocketLayerStarts();
  // Fails the socket start while it lives. Timeout staying at 3 instead of the stored 9 shows that
  // settings are read only after the sockets are up; a failed start needs no matching stop.
  platform::ScopedSocketStartFailure fail;
  EXPECT_EQ(0, control.InitializeLibrary(HostCallback));
  EXPECT_EQ(3, settings.Timeout);
  EXPECT_EQ(starts, platform::SocketLayerStarts());
  // The callback is taken before the sockets are started.
  EXPECT_EQ(HostCallback, control.stringCallback);
}

TEST_F(Control, SecondControlBecomesCurrentAndItsEndLeavesNone) {
  control.stringCallback = nullptr;
  {
    CLibControl second;
    EXPECT_EQ(&second, currentControl);
    second.stringCallback = HostCallback;
    EXPECT_EQ("host text", Message(481));
  }
  // `control` still exists, but no control is current: texts stay as the
  // caller left them.
  EXPECT_EQ(nullptr, currentControl);
  char buffer[16] = "untouched";
  EXPECT_EQ(0, LoadMessage(481, buffer, sizeof buffer));
  EXPECT_STREQ("untouched", buffer);
  CLibStrings strings;
  strings.InitString(481, buffer, sizeof buffer);
  EXPECT_STREQ("untouched", buffer);
  EXPECT_EQ(1, host_call.calls);  // only the one made while `second` lived
  {
    CLibControl third;
    EXPECT_EQ(&third, currentControl);
    // `third` was given no callback, so the text comes from the resource: a callback belongs to
    // its control and does not pass to the next one.
    EXPECT_EQ("Exist", Message(481));
    // A copy is a constructor too: it takes the callback and becomes current.
    third.stringCallback = HostCallback;
    CLibControl copy(third);
    EXPECT_EQ(&copy, currentControl);
    EXPECT_EQ(HostCallback, copy.stringCallback);
  }
}

TEST_F(Control, CopyAssignmentCopiesTheCallbackOnly) {
  control.stringCallback = nullptr;
  CLibControl other;  // now current
  other.stringCallback = HostCallback;
  // Constructing `other` made it current. Pointing back by hand first means the check below sees
  // what the assignment does, not what the constructor did.
  currentControl = &control;
  control = other;
  EXPECT_EQ(HostCallback, control.stringCallback);
  EXPECT_EQ(&control, currentControl);
  CLibControl blank;
  // Assignment takes over a null callback too, unlike InitializeLibrary(nullptr), which keeps the
  // installed one.
  blank.stringCallback = nullptr;
  currentControl = &control;
  control = blank;
  EXPECT_EQ(nullptr, control.stringCallback);
  EXPECT_EQ(&control, currentControl);
}

TEST_F(Control, LanguageOffsetIsAddedToEveryId) {
  control.stringCallback = HostCallback;
  // The sum is what reaches the callback: 481 + 5 = 486 through LoadMessage, and 100 + 5 = 105
  // through InitString.
  languageOffset = 5;
  Message(481);
  EXPECT_EQ(486u, host_call.id);
  char buffer[32];
  CLibStrings().InitString(100, buffer, sizeof buffer);
  EXPECT_EQ(105u, host_call.id);
  EXPECT_STREQ("host text", buffer);
  languageOffset = 0;
  control.stringCallback = nullptr;
  CLibStrings().InitString(536, buffer, sizeof buffer);
  EXPECT_STREQ("Stop", buffer);
}

TEST_F(Control, LoadStringAGoesToTheCallbackOrTheResource) {
  char buffer[8];
  control.stringCallback = nullptr;
  // The size includes the NUL, so 4 leaves room for three characters of "Exist", and the result
  // counts characters without the NUL.
  EXPECT_EQ(3, control.LoadStringA(nullptr, 481, buffer, 4));
  EXPECT_STREQ("Exi", buffer);
  int host_module = 0;
  EXPECT_EQ(0, control.LoadStringA(&host_module, 481, buffer, sizeof buffer));  // not our module
  control.stringCallback = HostCallback;
  // With a callback installed, the module is passed on unchecked and the id need not exist in the
  // resource.
  EXPECT_EQ(7, control.LoadStringA(&host_module, 12345, buffer, sizeof buffer));
  EXPECT_EQ(&host_module, host_call.module);
  EXPECT_EQ(12345u, host_call.id);
}

TEST_F(Control, IsDefaultEmailIgnoresCase) {
  struct Case {
    const char* email;
    int expected;
  };
  // The whole address must match: one letter less or a trailing space already gives 0.
  const Case cases[] = {{"verify@example.com", 1}, {"VERIFY@EXAMPLE.COM", 1}, {"Verify@Example.Com", 1},
                        {"verify@example.co", 0},  {"verify@example.com ", 0}, {"", 0},
                        {"someone@example.com", 0}};
  EXPECT_EQ(1, control.IsDefaultEmail());  // the built-in default
  for (const Case& c : cases) {
    snprintf(settings.YourEmail, sizeof settings.YourEmail, "%s", c.email);
    EXPECT_EQ(c.expected, control.IsDefaultEmail()) << c.email;
  }
  // Starts with the same letter as the default, so the comparison has to go on past the first
  // character and still stay within the field.
  memset(settings.YourEmail, 'v', sizeof settings.YourEmail);  // no NUL at all
  EXPECT_EQ(0, control.IsDefaultEmail());
}

TEST_F(Control, GetSettingsPtrIsTheGlobalSettings) {
  CM_settings* p = control.GetSettingsPtr();
  EXPECT_EQ(&settings, p);
  // The pointer outlives the temporary control because it refers to the global settings, not to a
  // member.
  EXPECT_EQ(p, CLibControl().GetSettingsPtr());
  p->Timeout = 42;
  EXPECT_EQ(42, settings.Timeout);
}

TEST_F(Control, MessagesLoadFromManyThreadsAtOnce) {
  control.stringCallback = nullptr;
  std::vector<std::thread> threads;
  // One counter per thread, sized before any thread starts, so no lock is needed and no element
  // moves. The counters are read only after the joins.
  std::vector<int> wrong(8, 0);
  for (size_t t = 0; t < wrong.size(); ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        char buffer[64];
        LoadMessage(83, buffer, sizeof buffer);
        if (strcmp(buffer, "DNS REPLY: requested domain not found (3)") != 0) ++wrong[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int w : wrong) EXPECT_EQ(0, w);
}

}  // namespace
