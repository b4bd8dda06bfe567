// The settings store under hostile or careless conditions: a fresh account,
// failed saves, concurrent saves, special files, a held lock, a store that
// another user controls. Every case runs in scratch folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "frame/registry_keys.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "platform/reg_text.h"
#include "platform/registry.h"
#include "platform/user_secret.h"
#include "tests/support/config_dir.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

namespace fs = std::filesystem;

// Sets (or, with nullopt, removes) an environment variable for the life of
// the object.
class ScopedEnv {
 public:
  // getenv points into the environment, which setenv may change, so the old value is copied first.
  // A variable that was unset leaves previous_ empty, which differs from one set to "".
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) previous_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (previous_) setenv(name_, previous_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> previous_;
};

struct Outcome {
  int code = -1;
  int system_error = 0;
  std::string path;
};

// Both queries share this signature, so one wrapper serves them. The path buffer starts
// uninitialised and is read as a C string, so the query has to leave it terminated.
Outcome Ask(int (*query)(int*, char*, int)) {
  Outcome o;
  char path[4096];
  o.code = query(&o.system_error, path, sizeof path);
  o.path = path;
  return o;
}

Outcome LastSave() { return Ask(GetLastSaveOutcome); }
Outcome StoreCheck() { return Ask(CheckSettingsStore); }

// Runs `body` in a child process that must exit 0 within `ms`: a call that
// blocks for ever fails the test instead of hanging it.
::testing::AssertionResult FinishesWithin(int ms, const std::function<bool()>& body) {
  // The child works on a copy of the parent's memory: a gtest failure recorded there would be
  // lost, so the body answers with a bool that becomes the exit code. _exit keeps the child from
  // returning into the test and from flushing copied stdio buffers.
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs, so the loop can watch the deadline
  // between polls.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child, which would otherwise stay behind as a zombie.
      waitpid(pid, &status, 0);
      return ::testing::AssertionFailure() << "still blocked after " << ms << " ms";
    }
    usleep(2000);
  }
  // The exit status means something only after a normal exit; a child ended by a signal counts as
  // a failure too.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the child failed (status " << status << ")";
}

// Reads the stored value without going through CM_settings. The two markers tell a missing key
// from a missing value, which UntrustedKey relies on.
std::string StoredText(const char* name) {
  platform::ScopedRegKey key;
  if (platform::RegOpenKey(nullptr, kLibraryKeyPath, platform::kKeyRead, key.receive()) != platform::kRegOk) {
    return "<no key>";
  }
  char text[400];
  uint32_t size = sizeof text;
  if (platform::RegQueryValue(key.get(), name, nullptr, text, &size) != platform::kRegOk) return "<missing>";
  // On return, size holds the stored byte count, which may include the closing NUL. strnlen stops
  // at that NUL, or at size if there is none.
  return std::string(text, strnlen(text, size));
}

// A number as stored, read without LoadConfig (which would move the
// baseline of the next save); -1 when missing.
int32_t StoredNumber(const char* name) {
  platform::ScopedRegKey key;
  int32_t value = -1;
  uint32_t size = sizeof value;
  if (platform::RegOpenKey(nullptr, kLibraryKeyPath, platform::kKeyRead, key.receive()) != platform::kRegOk ||
      platform::RegQueryValue(key.get(), name, nullptr, &value, &size) != platform::kRegOk) {
    return -1;
  }
  return value;
}

// Writes past CM_settings, so to a settings object it looks like another process's save. It
// creates the key when the store is empty. A failed ASSERT leaves only this helper; the calling
// test goes on.
void StoreNumber(const char* name, int32_t value) {
  platform::ScopedRegKey key;
  ASSERT_EQ(platform::kRegOk,
            platform::RegCreateKey(nullptr, kLibraryKeyPath, platform::kKeyAllAccess, key.receive()));
  ASSERT_EQ(platform::kRegOk, platform::RegSetValue(key.get(), name, platform::kRegDword, &value, 4));
}

class StoreOutcome : public testing::Test {
 protected:
  // gtest builds a new fixture for each test, so no case sees another's store. It is destroyed
  // after the test body, hence after the body's own ScopedEnv objects have put their values back.
  orblib_test::ScopedConfigDir config_;
};

TEST_F(StoreOutcome, FirstSaveOnAnAccountWithoutConfigFolderKeepsThePassword) {
  orblib_test::TempDir home("fresh-home");  // no .config below it
  ScopedEnv no_own("ORBLIB_CONFIG_DIR", std::nullopt);
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv new_home("HOME", home.path().string());
  // Checked before anything is saved: if one of the other variables still won, the save below
  // would land in a folder outside the scratch home.
  ASSERT_EQ(home.path().string() + "/.config/ambrelle", platform::StoreDirectory());
  CM_settings s;
  snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "first-pass");
  s.SaveConfig();
  EXPECT_EQ(ORBLIB_STORE_OK, LastSave().code) << LastSave().path;
  EXPECT_TRUE(fs::is_regular_file(home.path() / ".config/ambrelle/secret.key"));
  struct stat st;
  ASSERT_EQ(0, stat((home.path() / ".config").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  platform::RegStoreData data = platform::ParseRegStore(orblib_test::ReadFile(home.path() / ".config/ambrelle/registry.txt"));
  ASSERT_NE(nullptr, data.FindKey(kLibraryKeyPath));
  // The first save writes the whole set of settings, not just the password that was set.
  EXPECT_EQ(27u, data.FindKey(kLibraryKeyPath)->values.size());
  CM_settings loaded;
  loaded.LoadConfig();
  EXPECT_STREQ("first-pass", loaded.Socks5Password);
}

// Stores that cannot be written, and what a save then says.
struct Unwritable {
  // One way to make the store unwritable. make runs once config_ exists and before the first save.
  const char* name;
  std::function<void(const orblib_test::ScopedConfigDir&)> make;
  int system_error;
  // Only the end is compared, as the scratch folder's path is not fixed. It names the step that
  // failed: in a 0500 folder the save already stops at registry.lock and never reaches
  // registry.txt.
  const char* path_ends;
  bool skipped_as_root = false;  // root writes through the permissions
};

void PrintTo(const Unwritable& c, std::ostream* os) { *os << c.name; }

class UnwritableStore : public StoreOutcome, public testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableStore, SaveReportsTheSystemsError) {
  if (GetParam().skipped_as_root && geteuid() == 0) GTEST_SKIP() << "root writes anyway";
  GetParam().make(config_);
  CM_settings s;
  s.Threads = 7;
  s.SaveConfig();
  Outcome o = LastSave();
  EXPECT_EQ(ORBLIB_STORE_SYSTEM_ERROR, o.code);
  EXPECT_EQ(GetParam().system_error, o.system_error) << strerror(o.system_error);
  // The length is tested first: with a path shorter than the expected end, the subtraction would
  // wrap round and compare would throw.
  EXPECT_TRUE(o.path.size() >= strlen(GetParam().path_ends) &&
              o.path.compare(o.path.size() - strlen(GetParam().path_ends), std::string::npos,
                             GetParam().path_ends) == 0)
      << o.path;
  EXPECT_EQ(0, s.SaveParamToRegistry("LangName", "German"));
  EXPECT_EQ(ORBLIB_STORE_SYSTEM_ERROR, LastSave().code);
  // The next save that works says so.
  setenv("ORBLIB_CONFIG_DIR", config_.path().c_str(), 1);
  // Clears whatever the case left, such as a folder named registry.txt. The permissions are set
  // explicitly because create_directory obeys the umask: 002 would give 0775, and a group-writable
  // store folder is refused.
  fs::remove_all(config_.path());
  fs::create_directory(config_.path());
  fs::permissions(config_.path(), fs::perms::owner_all);
  EXPECT_EQ(1, s.SaveParamToRegistry("LangName", "German"));
  EXPECT_EQ(ORBLIB_STORE_OK, LastSave().code);
}

// The last argument turns each case's name into part of the test name, so names must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableStore,
    testing::Values(
        Unwritable{"FolderInPlaceOfTheStoreFile",
                   [](const orblib_test::ScopedConfigDir& c) { fs::create_directory(c.StoreFile()); }, EISDIR,
                   "/registry.txt"},
        Unwritable{"StoreFolderBelowAPlainFile",
                   [](const orblib_test::ScopedConfigDir& c) {
                     // A plain file stands where a parent folder is needed, so making "sub" below
                     // it fails with ENOTDIR. The variable is set without ScopedEnv; the test body
                     // points it back at config_ before its last save.
                     c.WriteStore("x");
                     setenv("ORBLIB_CONFIG_DIR", (c.StoreFile() + "/sub").c_str(), 1);
                   },
                   ENOTDIR, "/registry.txt/sub"},
        Unwritable{"ReadOnlyStoreFolder",
                   [](const orblib_test::ScopedConfigDir& c) { chmod(c.path().c_str(), 0500); }, EACCES,
                   "/registry.lock", true}),
    [](const testing::TestParamInfo<Unwritable>& c) { return std::string(c.param.name); });

TEST_F(StoreOutcome, ASaveChangesWhatChangedIntoTheStoreAsItIsNow) {
  CM_settings mine;
  mine.LoadConfig();  // the store is empty: every default
  // Another process saves Timeout meanwhile.
  StoreNumber("Timeout", 9);
  // Only Threads now differs from what was loaded. mine.Timeout still holds the default 3, and
  // writing it would undo the 9 stored meanwhile.
  mine.Threads = 7;
  mine.SaveConfig();
  ASSERT_EQ(ORBLIB_STORE_OK, LastSave().code);
  EXPECT_EQ(7, StoredNumber("Threads"));
  EXPECT_EQ(9, StoredNumber("Timeout"));  // left as loaded here: the other's value stands
  // A value that is missing from the store is still written.
  {
    platform::ScopedRegKey key;
    ASSERT_EQ(platform::kRegOk,
              platform::RegOpenKey(nullptr, kLibraryKeyPath, platform::kKeyAllAccess, key.receive()));
    ASSERT_EQ(platform::kRegOk, platform::RegDeleteValue(key.get(), "YourEmail"));
  }
  mine.SaveConfig();
  // YourEmail never changed in this object, so comparing with the loaded values alone would have
  // left the gap open.
  EXPECT_EQ("verify@example.com", StoredText("YourEmail"));
  EXPECT_EQ(9, StoredNumber("Timeout"));
  // A change of this process wins over the store's value.
  mine.Timeout = 4;
  // Loaded 3, now 4, stored 9: the field differs from what was loaded, so 4 is written over the 9.
  mine.SaveConfig();
  EXPECT_EQ(4, StoredNumber("Timeout"));
  // Still the number a first save writes: the repeated saves neither dropped nor doubled a value.
  EXPECT_EQ(27u, platform::ParseRegStore(config_.ReadStore()).FindKey(kLibraryKeyPath)->values.size());
}

TEST_F(StoreOutcome, AFifoInPlaceOfTheStoreFileNeitherBlocksNorIsReplaced) {
  // A plain open of a FIFO for reading waits until a writer appears, hence the child process with
  // a time limit.
  ASSERT_EQ(0, mkfifo(config_.StoreFile().c_str(), 0600));
  EXPECT_TRUE(FinishesWithin(5000, [] {
    CM_settings s;
    // 99 is a marker: a load that finds no usable store must leave the fields alone, not even
    // reset them to defaults.
    s.Threads = 99;
    s.LoadConfig();  // reads nothing
    if (s.Threads != 99) return false;
    s.SaveConfig();
    return LastSave().code == ORBLIB_STORE_NOT_A_FILE && LastSave().path.find("registry.txt") != std::string::npos;
  }));
  struct stat st;
  // A save that wrote a new file and renamed it over the name would have left a regular file here.
  ASSERT_EQ(0, lstat(config_.StoreFile().c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StoreOutcome, AFifoInPlaceOfTheKeyIsRefusedWithoutBlocking) {
  ASSERT_EQ(0, mkfifo(platform::UserKeyFilePath().c_str(), 0600));
  EXPECT_TRUE(FinishesWithin(5000, [] {
    CM_settings s;
    // The password gives the save something to seal, which is what makes it need the key.
    snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "pw");
    s.SaveConfig();
    return LastSave().code == ORBLIB_STORE_NOT_A_FILE && LastSave().path == platform::UserKeyFilePath();
  }));
}

TEST_F(StoreOutcome, ALockHeldElsewhereFailsTheSaveAfterABoundedWait) {
  CM_settings s;
  s.SaveConfig();  // makes the folder and the lock file
  const std::string lock_path = config_.File("registry.lock");
  const int holder = open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // flock belongs to the open file, not the process. The child inherits this descriptor, but its
  // save opens the lock file anew and so conflicts with it.
  ASSERT_EQ(0, flock(holder, LOCK_EX));  // another open file: it conflicts as another process would
  // Set before the fork so that the child inherits it. 200 ms lies far below the 5000 ms limit, so
  // a timeout there means the wait was not bounded.
  platform::SetStoreLockWaitMs(200);
  EXPECT_TRUE(FinishesWithin(5000, [&] {
    CM_settings t;
    t.Threads = 5;
    const auto start = std::chrono::steady_clock::now();
    t.SaveConfig();
    const auto waited = std::chrono::steady_clock::now() - start;
    // A read between the save and the question keeps the save's outcome.
    CM_settings reader;
    reader.LoadConfig();
    return LastSave().code == ORBLIB_STORE_LOCKED && LastSave().path == lock_path &&
           waited >= std::chrono::milliseconds(200);
  }));
  // The child and its inherited copy are gone by now, so this closes the last descriptor and
  // releases the lock.
  close(holder);
  s.Threads = 5;
  s.SaveConfig();
  EXPECT_EQ(ORBLIB_STORE_OK, LastSave().code);
  // The wait applies to the whole process, so it is put back for tests that run later.
  platform::SetStoreLockWaitMs(5000);
}

TEST_F(StoreOutcome, ASettingsFileOthersCanWriteIsNotUsed) {
  StoreNumber("Timeout", 42);
  ASSERT_EQ(0, chmod(config_.StoreFile().c_str(), 0666));
  Outcome check = StoreCheck();
  EXPECT_EQ(ORBLIB_STORE_OTHERS_CAN_WRITE, check.code);
  EXPECT_EQ(config_.StoreFile(), check.path);
  CM_settings s;
  s.LoadConfig();
  // The default, although the file holds 42: the refused file was not read.
  EXPECT_EQ(3, s.Timeout);
  s.Threads = 2;
  s.SaveConfig();
  EXPECT_EQ(ORBLIB_STORE_OTHERS_CAN_WRITE, LastSave().code);
  // StoredNumber reads through the same registry code, so the file must be acceptable again before
  // its contents can be checked.
  ASSERT_EQ(0, chmod(config_.StoreFile().c_str(), 0600));
  EXPECT_EQ(42, StoredNumber("Timeout"));
  // The refused save left no trace of Threads = 2.
  EXPECT_EQ(-1, StoredNumber("Threads"));
  if (geteuid() == 0) {
    // A gid of -1 leaves the group as it is. The mode is 0600 again, so the owner alone causes the
    // refusal.
    ASSERT_EQ(0, chown(config_.StoreFile().c_str(), 65534, static_cast<gid_t>(-1)));
    EXPECT_EQ(ORBLIB_STORE_NOT_OWNED, StoreCheck().code);
  }
}

TEST_F(StoreOutcome, AKeyThatCannotBeUsedNowNeverCostsTheStoredPassword) {
  {
    CM_settings s;
    snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "kept-safe");
    s.SaveConfig();
    ASSERT_EQ(ORBLIB_STORE_OK, LastSave().code);
  }
  const std::string key = platform::UserKeyFilePath();
  ASSERT_EQ(0, chmod(key.c_str(), 0644));  // opened up by mistake
  CM_settings s;
  s.LoadConfig();
  EXPECT_STREQ("", s.Socks5Password);  // not opened with such a key
  s.Threads = 6;
  // The load could not open the sealed password, so the field was "" then and is "" now. Being
  // unchanged it is not written; writing it would replace the sealed text with an empty one.
  s.SaveConfig();  // the password was left as loaded
  EXPECT_EQ(ORBLIB_STORE_OK, LastSave().code);
  EXPECT_EQ(6, StoredNumber("Threads"));
  ASSERT_EQ(0, chmod(key.c_str(), 0600));
  CM_settings loaded;
  loaded.LoadConfig();
  EXPECT_STREQ("kept-safe", loaded.Socks5Password);
}

// Store folders that another user controls, made in a scratch folder. As
// root the foreign owner is a real other user (nobody); otherwise those
// cases are skipped.
struct Foreign {
  const char* name;
  bool needs_root;
  // Makes the store folder below `scratch` and returns it; `expected_path`
  // receives the path the refusal must name.
  std::function<std::string(const fs::path& scratch, std::string* expected_path)> make;
  int outcome;
};

void PrintTo(const Foreign& c, std::ostream* os) { *os << c.name; }

constexpr uid_t kNobody = 65534;

// Not built on StoreOutcome, because each case makes its own store folder and the test points the
// library at it.
class ForeignStore : public testing::TestWithParam<Foreign> {};

TEST_P(ForeignStore, IsNeitherReadNorWrittenAndNeverSeals) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs another user";
  orblib_test::TempDir scratch("foreign-store");
  std::string expected_path;
  const std::string dir = GetParam().make(scratch.path(), &expected_path);
  ScopedEnv store("ORBLIB_CONFIG_DIR", dir);
  // What the other user planted: settings that send the DNS traffic to them.
  const bool made = fs::exists(dir);
  // Planting a file needs the folder; creating it here would spoil the case where it does not
  // exist yet.
  if (made) {
    platform::RegStoreData planted;
    platform::RegValueData dns;
    dns.name = "PrimaryDNS";
    dns.type = platform::kRegSz;
    dns.bytes = std::string("198.51.100.66") + '\0';
    planted.AddKey(kLibraryKeyPath).values.push_back(dns);
    // Formatted and written directly, since the library itself refuses to write to this folder.
    ASSERT_TRUE(orblib_test::WriteFile(dir + "/registry.txt", platform::FormatRegStore(planted)));
  }
  Outcome check = StoreCheck();
  EXPECT_EQ(GetParam().outcome, check.code);
  EXPECT_EQ(expected_path, check.path);
  CM_settings s;
  s.LoadConfig();
  EXPECT_STREQ("dns.google", s.PrimaryDNS);
  snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "never-theirs");
  s.SaveConfig();
  Outcome saved = LastSave();
  EXPECT_EQ(GetParam().outcome, saved.code);
  EXPECT_EQ(expected_path, saved.path);
  std::string sealed;
  // Sealing is tried on its own as well, so the refusal does not depend on the save having checked
  // the folder first.
  EXPECT_EQ(0, platform::SealForUser("x", 1, &sealed));
  EXPECT_EQ(0, CM_settings().SaveParamToRegistry("LangName", "German"));
  EXPECT_EQ(made, fs::exists(dir));  // a folder not made yet is not made there
  const std::string text = orblib_test::ReadFile(dir + "/registry.txt");
  // A save that got through would have stored Threads along with the rest; the planted text holds
  // only PrimaryDNS.
  EXPECT_EQ(std::string::npos, text.find("Threads")) << text;
  EXPECT_FALSE(fs::exists(dir + "/secret.key"));
}

std::string MakeDir(const fs::path& path, mode_t mode, uid_t owner = geteuid()) {
  fs::create_directories(path);
  // create_directories applies the umask, so 0777 would typically end up as 0755; chmod sets the
  // exact mode. Parents created on the way keep their default mode.
  chmod(path.c_str(), mode);
  if (owner != geteuid() && chown(path.c_str(), owner, static_cast<gid_t>(-1)) != 0) ADD_FAILURE() << "chown";
  return path.string();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForeignStore,
    testing::Values(
        Foreign{"WritableByOthers", false,
                [](const fs::path& s, std::string* why) { return *why = MakeDir(s / "store", 0777); },
                ORBLIB_STORE_OTHERS_CAN_WRITE},
        Foreign{"WritableByTheGroup", false,
                [](const fs::path& s, std::string* why) { return *why = MakeDir(s / "store", 0770); },
                ORBLIB_STORE_OTHERS_CAN_WRITE},
        Foreign{"InsideAFolderOthersCanWrite", false,
                [](const fs::path& s, std::string* why) {
                  *why = MakeDir(s / "open", 0777);
                  // The store folder itself is in order at 0700. Whoever can write to its parent
                  // could rename it and put another in its place, so the parent is the path to
                  // report.
                  return MakeDir(s / "open" / "store", 0700);
                },
                ORBLIB_STORE_OTHERS_CAN_WRITE},
        Foreign{"NotMadeYetBelowAFolderOthersCanWrite", false,
                [](const fs::path& s, std::string* why) {
                  *why = MakeDir(s / "open", 0777);
                  // Only the path is returned; nothing is made, so the test expects the folder to
                  // be absent afterwards too.
                  return (s / "open" / "store").string();
                },
                ORBLIB_STORE_OTHERS_CAN_WRITE},
        Foreign{"OwnedByAnotherUser", true,
                [](const fs::path& s, std::string* why) { return *why = MakeDir(s / "store", 0700, kNobody); },
                ORBLIB_STORE_NOT_OWNED},
        Foreign{"LinkIntoAnotherUsersOpenFolder", true,
                [](const fs::path& s, std::string* why) {
                  // This folder is both foreign and open to all, yet NOT_OWNED is expected:
                  // ownership is judged before the mode.
                  const std::string theirs = MakeDir(s / "theirs", 0777, kNobody);
                  *why = theirs;
                  // The target belongs to the tester with mode 0700, and the link lies in the
                  // tester's own scratch folder. Only a check of the folders behind the link finds
                  // the foreign one.
                  MakeDir(s / "theirs" / "store", 0700);
                  fs::create_directory_symlink(s / "theirs" / "store", s / "link");
                  return (s / "link").string();
                },
                ORBLIB_STORE_NOT_OWNED}),
    [](const testing::TestParamInfo<Foreign>& c) { return std::string(c.param.name); });

// Key files that must never seal a password.
struct BadKey {
  const char* name;
  bool needs_root;
  mode_t mode;
  uid_t owner;
  int outcome;
};

void PrintTo(const BadKey& c, std::ostream* os) { *os << c.name; }

class UntrustedKey : public StoreOutcome, public testing::WithParamInterface<BadKey> {};

TEST_P(UntrustedKey, NeverSealsAndTheSaveSaysWhy) {
  if (GetParam().needs_root && geteuid() != 0) GTEST_SKIP() << "needs another user";
  const std::string key = platform::UserKeyFilePath();
  {
    std::ofstream out(key, std::ios::binary);
    out << std::string(32, 'k');
  }
  // The stream created the file under the umask, so the mode is set afterwards to be exact.
  chmod(key.c_str(), GetParam().mode);
  if (GetParam().owner != geteuid()) {
    ASSERT_EQ(0, chown(key.c_str(), GetParam().owner, static_cast<gid_t>(-1)));
  }
  std::string sealed;
  EXPECT_EQ(0, platform::SealForUser("x", 1, &sealed));
  CM_settings s;
  s.Threads = 3;
  snprintf(s.Socks5Password, sizeof s.Socks5Password, "%s", "not-with-that-key");
  s.SaveConfig();
  Outcome o = LastSave();
  EXPECT_EQ(GetParam().outcome, o.code);
  EXPECT_EQ(key, o.path);
  // The password is left out altogether, not stored unsealed. "<missing>" rather than "<no key>"
  // also shows that the save did create the registry key.
  EXPECT_EQ("<missing>", StoredText("Socks5Password"));
  CM_settings loaded;
  loaded.LoadConfig();
  // Unlike a refused store folder, a refused key costs only the password: the save reports the
  // problem but still writes the rest.
  EXPECT_EQ(3, loaded.Threads);  // the other settings were stored
}

// Each case breaks one rule: 0644 lets others read, 0620 lets the group write but not read, and
// 0600 is a fitting mode with the wrong owner.
INSTANTIATE_TEST_SUITE_P(Cases, UntrustedKey,
                         testing::Values(BadKey{"ReadableByOthers", false, 0644, geteuid(), ORBLIB_STORE_OTHERS_CAN_READ},
                                         BadKey{"WritableByTheGroup", false, 0620, geteuid(),
                                                ORBLIB_STORE_OTHERS_CAN_WRITE},
                                         BadKey{"AnotherUsers", true, 0600, kNobody, ORBLIB_STORE_NOT_OWNED}),
                         [](const testing::TestParamInfo<BadKey>& c) { return std::string(c.param.name); });

}  // namespace
