/*
 * Drives the registry calls against a store kept in a text file, with a separate folder per test.
 * A key handle takes in changes at once but writes them to the file only when flushed or closed,
 * so the tests change values through one handle and check through another or by reading the file.
 * The later tests damage the file, let threads and processes write it together and kill a writer
 * at work, and expect readable values to survive and the file to stay whole.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/reg_text.h"
#include "tests/support/config_dir.h"

namespace {

using namespace platform;

const char kKey[] = "SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB";

class Registry : public testing::Test {
 protected:
  // Points the store at its own folder; tests that change ORBLIB_CONFIG_DIR set it back to this
  // path before they end.
  orblib_test::ScopedConfigDir config_;

  void SetString(const char* name, const char* text) {
    ScopedRegKey key;
    ASSERT_EQ(kRegOk, RegCreateKey(nullptr, kKey, kKeyAllAccess, key.receive()));
    // The size counts the terminating NUL, which is stored with the text; this is why expected
    // values end in \0.
    ASSERT_EQ(kRegOk, RegSetValue(key.get(), name, kRegSz, text, static_cast<uint32_t>(strlen(text) + 1)));
    // Closing is what writes the file, so its result is checked here instead of leaving it to the
    // end of the scope.
    ASSERT_EQ(kRegOk, key.Close());
  }
  // The value as stored, or "<missing>".
  std::string Get(const char* name, uint32_t* type = nullptr) {
    // Opens a handle of its own, so it sees what is in the store and not another handle's pending
    // changes. The first query asks for the size, the second fills a buffer of that size.
    ScopedRegKey key;
    if (RegOpenKey(nullptr, kKey, kKeyRead, key.receive()) != kRegOk) return "<missing>";
    uint32_t size = 0;
    if (RegQueryValue(key.get(), name, type, nullptr, &size) != kRegOk) return "<missing>";
    std::string data(size, '\0');
    if (RegQueryValue(key.get(), name, nullptr, data.data(), &size) != kRegOk) return "<missing>";
    return data;
  }
};

TEST_F(Registry, StoreLocationFollowsTheEnvironment) {
  // Copied into strings because a later setenv may invalidate the pointer getenv returned.
  const std::string saved_xdg = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  const std::string saved_home = getenv("HOME") ? getenv("HOME") : "";
  const std::string own = config_.path().string();
  EXPECT_EQ(own, StoreDirectory());
  EXPECT_EQ(own + "/registry.txt", StoreFilePath());
  setenv("ORBLIB_CONFIG_DIR", (own + "//").c_str(), 1);
  EXPECT_EQ(own, StoreDirectory());
  // An empty variable counts as unset, which lets XDG_CONFIG_HOME decide; that one must be
  // absolute, or HOME with .config is used.
  setenv("ORBLIB_CONFIG_DIR", "", 1);
  setenv("XDG_CONFIG_HOME", "/x/config", 1);
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ("/x/config/ambrelle", StoreDirectory());
  setenv("XDG_CONFIG_HOME", "relative/not/used", 1);
  EXPECT_EQ("/home/someone/.config/ambrelle", StoreDirectory());
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ("/home/someone/.config/ambrelle", StoreDirectory());
  setenv("ORBLIB_CONFIG_DIR", own.c_str(), 1);
  if (saved_xdg.empty()) unsetenv("XDG_CONFIG_HOME"); else setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
  if (saved_home.empty()) unsetenv("HOME"); else setenv("HOME", saved_home.c_str(), 1);
}

TEST_F(Registry, OpenWithoutCreateFindsNothingInAnEmptyStore) {
  // Starts as a non-null value so that the check below proves a failed open clears the pointer.
  RegKey* key = reinterpret_cast<RegKey*>(1);
  EXPECT_EQ(kRegNotFound, RegOpenKey(nullptr, kKey, kKeyAllAccess, &key));
  EXPECT_EQ(nullptr, key);
  // Opening creates no file.
  EXPECT_FALSE(std::filesystem::exists(config_.StoreFile()));
}

TEST_F(Registry, CreatedKeyIsWrittenPrivatelyAndItsParentsExist) {
  {
    ScopedRegKey key;
    ASSERT_EQ(kRegOk, RegCreateKey(nullptr, kKey, kKeyAllAccess, key.receive()));
  }
  struct stat st;
  ASSERT_EQ(0, stat(config_.StoreFile().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ScopedRegKey family;
  // Only the deepest key was created, yet its parent can be opened. The next open goes relative to
  // that parent and finds no Language key there.
  EXPECT_EQ(kRegOk, RegOpenKey(nullptr, "Software\\Velmora Ltd\\Quillfen", kKeyRead | kKeyWrite, family.receive()));
  ScopedRegKey language;
  EXPECT_EQ(kRegNotFound, RegOpenKey(family.get(), "Language", kKeyRead, language.receive()));
}

TEST_F(Registry, NewFoldersArePrivate) {
  const std::string nested = config_.File("a/b");
  setenv("ORBLIB_CONFIG_DIR", nested.c_str(), 1);
  SetString("x", "y");
  struct stat st;
  ASSERT_EQ(0, stat(nested.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_EQ(std::string("y\0", 2), Get("x"));
  setenv("ORBLIB_CONFIG_DIR", config_.path().c_str(), 1);
}

TEST_F(Registry, QueryReportsTypeAndSizeLikeTheRegistry) {
  SetString("PrimaryDNS", "dns.google");
  ScopedRegKey key;
  ASSERT_EQ(kRegOk, RegOpenKey(nullptr, kKey, kKeyRead, key.receive()));
  uint32_t type = 0;
  uint32_t size = 0;
  // A null buffer asks for type and size alone: 10 characters and the NUL make 11.
  EXPECT_EQ(kRegOk, RegQueryValue(key.get(), "PrimaryDNS", &type, nullptr, &size));
  EXPECT_EQ(kRegSz, type);
  EXPECT_EQ(11u, size);
  char small[10];
  size = sizeof small;
  memset(small, 'X', sizeof small);
  EXPECT_EQ(kRegMoreData, RegQueryValue(key.get(), "PrimaryDNS", nullptr, small, &size));
  EXPECT_EQ(11u, size);
  EXPECT_EQ('X', small[0]);  // nothing copied
  char fits[11];
  size = sizeof fits;
  EXPECT_EQ(kRegOk, RegQueryValue(key.get(), "primarydns", nullptr, fits, &size));
  EXPECT_STREQ("dns.google", fits);
  EXPECT_EQ(kRegNotFound, RegQueryValue(key.get(), "Missing", nullptr, fits, &size));
  EXPECT_EQ(kRegInvalidParameter, RegQueryValue(key.get(), "PrimaryDNS", nullptr, fits, nullptr));
}

TEST_F(Registry, AccessRightsAreEnforced) {
  SetString("v", "1");
  ScopedRegKey reader;
  ASSERT_EQ(kRegOk, RegOpenKey(nullptr, kKey, kKeyRead, reader.receive()));
  EXPECT_EQ(kRegAccessDenied, RegSetValue(reader.get(), "v", kRegSz, "2", 2));
  EXPECT_EQ(kRegAccessDenied, RegDeleteValue(reader.get(), "v"));
  ScopedRegKey writer;
  ASSERT_EQ(kRegOk, RegOpenKey(nullptr, kKey, kKeyWrite, writer.receive()));
  uint32_t size = 0;
  EXPECT_EQ(kRegAccessDenied, RegQueryValue(writer.get(), "v", nullptr, nullptr, &size));
}

TEST_F(Registry, ChangesAreWrittenAtCloseAndSeenByTheHandleAtOnce) {
  ScopedRegKey key;
  ASSERT_EQ(kRegOk, RegCreateKey(nullptr, kKey, kKeyAllAccess, key.receive()));
  const uint32_t dword = 0x01020304;
  ASSERT_EQ(kRegOk, RegSetValue(key.get(), "Timeout", kRegDword, &dword, 4));
  uint32_t seen = 0;
  uint32_t size = 4;
  EXPECT_EQ(kRegOk, RegQueryValue(key.get(), "Timeout", nullptr, &seen, &size));
  EXPECT_EQ(dword, seen);
  // The handle already sees the value, but Get opens another one and must not see it until the
  // flush.
  EXPECT_EQ("<missing>", Get("Timeout"));
  ASSERT_EQ(kRegOk, RegFlushKey(key.get()));
  EXPECT_EQ(std::string("\x04\x03\x02\x01", 4), Get("Timeout"));
  ASSERT_EQ(kRegOk, RegDeleteValue(key.get(), "TIMEOUT"));
  EXPECT_EQ(kRegNotFound, RegDeleteValue(key.get(), "Timeout"));
  key.Close();
  EXPECT_EQ("<missing>", Get("Timeout"));
}

TEST_F(Registry, OtherHandlesChangesAreNotLost) {
  ScopedRegKey first;
  ScopedRegKey second;
  ASSERT_EQ(kRegOk, RegCreateKey(nullptr, kKey, kKeyAllAccess, first.receive()));
  ASSERT_EQ(kRegOk, RegCreateKey(nullptr, kKey, kKeyAllAccess, second.receive()));
  // Both handles opened the key before either value was set. If the second close wrote back its
  // own view of the store, a would vanish; it has to apply just its own change to the current
  // file.
  RegSetValue(first.get(), "a", kRegSz, "1", 2);
  RegSetValue(second.get(), "b", kRegSz, "2", 2);
  first.Close();
  second.Close();  // written over a store that has changed since it opened
  EXPECT_EQ(std::string("1\0", 2), Get("a"));
  EXPECT_EQ(std::string("2\0", 2), Get("b"));
}

TEST_F(Registry, DamagedFilesGiveWhatCanBeRead) {
  struct Case {
    const char* what;
    std::string text;
    bool key_found;
    const char* value;  // of "v", or nullptr for missing
  };
  const std::string header = std::string("[") + kKey + "]\n";
  // A value counts only once its line has ended, since the text could be a longer one cut short; a
  // complete header line alone already makes the key exist. The garbage case gives its length, 9,
  // because the literal starts with a NUL.
  const Case cases[] = {
      {"empty", "", false, nullptr},
      {"only a header", header, true, nullptr},
      {"good", header + "\"v\"=\"ok\"\n", true, "ok"},
      {"no final newline: may be cut", header + "\"v\"=\"ok\"", true, nullptr},
      {"cut value", header + "\"v\"=\"o", true, nullptr},
      {"cut header", std::string("[") + kKey, false, nullptr},
      {"garbage before", std::string("\x00\xff\x01 junk\n", 9) + header + "\"v\"=\"ok\"\n", true, "ok"},
      {"binary garbage", std::string(1000, '\xee'), false, nullptr},
      {"CRLF lines", "[" + std::string(kKey) + "]\r\n\"v\"=\"ok\"\r\n", true, "ok"},
  };
  for (const Case& c : cases) {
    config_.WriteStore(c.text);
    ScopedRegKey key;
    const int rc = RegOpenKey(nullptr, kKey, kKeyAllAccess, key.receive());
    EXPECT_EQ(c.key_found ? kRegOk : kRegNotFound, rc) << c.what;
    const std::string got = Get("v");
    EXPECT_EQ(c.value ? std::string(c.value) + '\0' : "<missing>", got) << c.what;
  }
}

TEST_F(Registry, AWriteOverADamagedFileKeepsWhatWasReadable) {
  // One good value stands before a half-byte hex value and an unclosed header; setting another
  // value must not cost the good one.
  config_.WriteStore(std::string("[") + kKey + "]\n\"keep\"=\"1\"\n\"bad\"=hex:0\n[broken\n");
  SetString("new", "2");
  EXPECT_EQ(std::string("1\0", 2), Get("keep"));
  EXPECT_EQ(std::string("2\0", 2), Get("new"));
}

TEST_F(Registry, ConcurrentWritersInThreadsLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        // The handle closes at the end of each pass, so the 4 threads make 40 separate updates of
        // one file. An update based on an outdated copy would drop a value and show up as missing
        // below.
        ScopedRegKey key;
        if (RegCreateKey(nullptr, kKey, kKeyAllAccess, key.receive()) != kRegOk) return;
        const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
        RegSetValue(key.get(), name.c_str(), kRegSz, name.c_str(), static_cast<uint32_t>(name.size() + 1));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "t" + std::to_string(t) + "_" + std::to_string(i);
      EXPECT_EQ(name + '\0', Get(name.c_str()));
    }
  }
}

// Other processes write while this one reads: every read sees a whole file
// (every line well-formed), and no process's values are lost.
TEST_F(Registry, ConcurrentProcessesNeverSeeATornFile) {
  constexpr int kChildren = 3;
  constexpr int kEach = 15;
  // A large value makes each file span several writes.
  const std::string big(20000, 'b');
  SetString("big", big.c_str());
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        RegKey* key = nullptr;
        // The child leaves through _exit because a forked copy must not run the fixture's cleanup,
        // which belongs to the parent; codes 1 and 2 tell which call failed.
        if (RegCreateKey(nullptr, kKey, kKeyAllAccess, &key) != kRegOk) _exit(1);
        const std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
        RegSetValue(key, name.c_str(), kRegSz, name.c_str(), static_cast<uint32_t>(name.size() + 1));
        if (RegCloseKey(key) != kRegOk) _exit(2);
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  // -1 marks a child not yet collected. Its exit code replaces that, or 100 if a signal ended it.
  std::vector<int> status(kChildren, -1);
  auto reap = [&](int options) {
    int alive = 0;
    for (int c = 0; c < kChildren; ++c) {
      if (status[static_cast<size_t>(c)] != -1) continue;
      int st = 0;
      // With WNOHANG a running child gives 0 and counts as alive; with 0 as the option the call
      // waits for it.
      if (waitpid(children[static_cast<size_t>(c)], &st, options) > 0) {
        status[static_cast<size_t>(c)] = WIFEXITED(st) ? WEXITSTATUS(st) : 100;
      } else {
        ++alive;
      }
    }
    return alive;
  };
  bool torn = false;
  for (int reads = 0; reap(WNOHANG) > 0 && reads < 20000; ++reads) {
    const std::string text = config_.ReadStore();
    RegStoreData data = ParseRegStore(text);
    RegKeyData* key = data.FindKey(kKey);
    // The null checks come first: an empty text has no key, so back() is not reached for it.
    if (key == nullptr || FindValue(*key, "big") == nullptr || FindValue(*key, "big")->bytes != big + '\0' ||
        text.back() != '\n') {
      torn = true;
      break;
    }
  }
  // The loop can end with children still running, after a torn read or 20000 passes; this call
  // blocks until each has been collected.
  reap(0);
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(0, status[static_cast<size_t>(c)]) << "child " << c;
  EXPECT_FALSE(torn);
  for (int c = 0; c < kChildren; ++c) {
    for (int i = 0; i < kEach; ++i) {
      const std::string name = "p" + std::to_string(c) + "_" + std::to_string(i);
      EXPECT_EQ(name + '\0', Get(name.c_str()));
    }
  }
  // No temporary file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(config_.path())) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".registry.txt.")) << entry.path();
  }
}

// A writer killed at any moment leaves the old store or the new one.
TEST_F(Registry, KilledWriterNeverLeavesATornFile) {
  const std::string a(30000, 'a');
  const std::string b(30000, 'b');
  SetString("big", a.c_str());
  std::mt19937 rng(7);
  for (int round = 0; round < 12; ++round) {
    // The pipe lets the child report that its first write is finished, so the kill falls among the
    // later ones.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(ready[0]);
      for (int i = 0;; ++i) {
        RegKey* key = nullptr;
        if (RegCreateKey(nullptr, kKey, kKeyAllAccess, &key) != kRegOk) _exit(1);
        // Both texts have 30000 characters, so a mix of them would not show in the length; the
        // whole value is compared below.
        const std::string& text = (i % 2 == 0) ? b : a;
        RegSetValue(key, "big", kRegSz, text.c_str(), static_cast<uint32_t>(text.size() + 1));
        RegCloseKey(key);
        if (i == 0) {
          const char one = 1;
          if (write(ready[1], &one, 1) != 1) _exit(2);
        }
      }
    }
    // Without this the parent would hold a write end itself, and the read below would hang instead
    // of returning 0 if the child died early.
    close(ready[1]);
    char byte;
    ASSERT_EQ(1, read(ready[0], &byte, 1));  // the child has written once
    close(ready[0]);
    usleep(static_cast<useconds_t>(rng() % 3000));  // then dies at a moment nobody chose
    // SIGKILL can't be caught, so the child gets no chance to tidy up a temporary file.
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    const std::string got = Get("big");
    EXPECT_TRUE(got == a + '\0' || got == b + '\0') << "round " << round << ": " << got.size() << " bytes";
    EXPECT_EQ('\n', config_.ReadStore().back());
  }
  // The next write clears what killed writers left behind.
  SetString("after", "1");
  for (const auto& entry : std::filesystem::directory_iterator(config_.path())) {
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".registry.txt.")) << entry.path();
  }
}

}  // namespace
