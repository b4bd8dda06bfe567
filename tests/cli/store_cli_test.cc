// ambrelle's settings commands against stores that fail: every failed save
// exits 1 with the reason, nothing hangs, concurrent saves keep every change,
// and a store that other users control is not used. Scratch folders only.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/cli/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using cli_test::Outcome;

const std::string kBinary = AMBRELLE_BINARY;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class StoreCli : public testing::Test {
 protected:
  // Gives each child the scratch store and a scratch resolver file. LC_ALL and LANG are C so that
  // system error texts such as "Is a directory" come out in the wording the tests compare with.
  std::map<std::string, std::string> Env() const {
    std::map<std::string, std::string> env = {{"ORBLIB_CONFIG_DIR", store_.string()}, {"LC_ALL", "C"}, {"LANG", "C"}};
    env["ORBLIB_RESOLV_CONF"] = scratch_.File("resolv.conf");
    env["ORBLIB_RESOLV_UPSTREAM"] = scratch_.File("none");
    return env;
  }
  Outcome Run(const std::vector<std::string>& args, int timeout_ms = 30000) {
    return cli_test::Run(kBinary, args, Env(), "", timeout_ms);
  }
  // Must stay declared before store_: members are initialised in declaration order, and store_ is
  // built from scratch_.path().
  orblib_test::TempDir scratch_{"ambrelle-store"};
  fs::path store_ = scratch_.path() / "store";
};

TEST_F(StoreCli, EveryFailedSaveExitsOneWithTheSystemsError) {
  fs::create_directories(store_ / "registry.txt");  // a folder where the file belongs
  // ORBLIB_RESOLV_CONF points here. With a name server in it, update-dns is expected to get as far
  // as the save and fail there like the other two commands.
  std::ofstream(scratch_.File("resolv.conf")) << "nameserver 192.0.2.53\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"config", "set", "Threads", "7"},
                                               {"config", "reset"},
                                               {"update-dns"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(1, o.exit_code) << args[1] << ": " << o.out << o.err;
    EXPECT_TRUE(Has(o.err, "settings not saved: " + (store_ / "registry.txt").string() + ": Is a directory"))
        << o.err;
    EXPECT_FALSE(Has(o.out, "saved")) << o.out;
    EXPECT_FALSE(Has(o.out, "back to its default")) << o.out;
  }
  // With the folder gone the same command succeeds, which ties the failures above to the store
  // file and not to the arguments.
  fs::remove(store_ / "registry.txt");
  Outcome ok = Run({"config", "set", "Threads", "7"});
  EXPECT_EQ(0, ok.exit_code) << ok.err;
  EXPECT_EQ("Threads saved.\n", ok.out);
}

TEST_F(StoreCli, TwoSavesAtOnceKeepBothChanges) {
  ASSERT_EQ(0, Run({"config", "set", "Threads", "1"}).exit_code);
  for (int round = 2; round < 10; ++round) {
    // Two different keys, with values no earlier round used (round 2 saves 2 and 102). A save that
    // wrote back a stale copy of the whole store would lose the other child's change.
    const std::string threads = std::to_string(round), timeout = std::to_string(100 + round);
    // Both children are started before either is waited for, so that their saves can overlap.
    cli_test::Child a(kBinary, {"config", "set", "Threads", threads}, Env(), "");
    cli_test::Child b(kBinary, {"config", "set", "Timeout", timeout}, Env(), "");
    ASSERT_EQ(0, a.Wait(30000).exit_code);
    ASSERT_EQ(0, b.Wait(30000).exit_code);
    EXPECT_EQ(threads + "\n", Run({"config", "get", "Threads"}).out) << "round " << round;
    EXPECT_EQ(timeout + "\n", Run({"config", "get", "Timeout"}).out) << "round " << round;
  }
}

TEST_F(StoreCli, AFifoStoreFileNeitherHangsNorIsReplaced) {
  fs::create_directories(store_);
  // Without write access for others the folder itself is acceptable, so the fifo is what makes the
  // save fail.
  fs::permissions(store_, fs::perms::owner_all);
  ASSERT_EQ(0, mkfifo((store_ / "registry.txt").c_str(), 0600));
  // Opening a fifo to read normally blocks until a writer comes; the limit of 10 seconds turns
  // such a hang into timed_out.
  Outcome show = Run({"config", "show"}, 10000);
  EXPECT_FALSE(show.timed_out);
  EXPECT_EQ(0, show.exit_code);
  EXPECT_TRUE(Has(show.out, "Threads = 10")) << show.out;
  Outcome set = Run({"config", "set", "Threads", "3"}, 10000);
  EXPECT_EQ(1, set.exit_code);
  EXPECT_TRUE(Has(set.err, (store_ / "registry.txt").string() + " is not a regular file")) << set.err;
  struct stat st;
  // lstat looks at the entry without opening it. A save that renamed a new file into place would
  // have left a regular file here.
  ASSERT_EQ(0, lstat((store_ / "registry.txt").c_str(), &st));
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(StoreCli, ALockHeldByAnotherProcessFailsAfterABoundedWait) {
  // This first save also leaves registry.lock behind, which the open below needs because it does
  // not pass O_CREAT.
  ASSERT_EQ(0, Run({"config", "set", "Threads", "4"}).exit_code);
  const std::string lock = (store_ / "registry.lock").string();
  const int holder = open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  // A flock belongs to the open file description, so the child's own open of the same file
  // conflicts with this one.
  ASSERT_EQ(0, flock(holder, LOCK_EX));
  const auto start = std::chrono::steady_clock::now();
  Outcome o = Run({"config", "set", "Threads", "5"}, 20000);
  const auto waited = std::chrono::steady_clock::now() - start;
  close(holder);
  EXPECT_FALSE(o.timed_out);
  EXPECT_EQ(1, o.exit_code);
  EXPECT_TRUE(Has(o.err, "the settings store is locked by another process (" + lock + ")")) << o.err;
  // Lower than the 20 seconds given to Run, so the child has to give up by itself and not be
  // killed.
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_EQ("4\n", Run({"config", "get", "Threads"}).out);
}

TEST_F(StoreCli, AStoreOthersCanWriteIsNotUsed) {
  fs::create_directories(store_);
  // chmod is not filtered by the umask, so the folder really becomes writable by others.
  ASSERT_EQ(0, chmod(store_.c_str(), 0777));
  {
    // The enclosing block closes the stream, so the planted text is on disk before the child
    // starts.
    std::ofstream planted(store_ / "registry.txt");
    planted << "[SOFTWARE\\Velmora Ltd\\Quillfen\\Ambrelle\\ORBLIB]\n\"PrimaryDNS\"=\"198.51.100.66\"\n";
  }
  const std::string why = store_.string() + " can be written by other users";
  Outcome show = Run({"config", "show"});
  EXPECT_EQ(0, show.exit_code);
  EXPECT_TRUE(Has(show.err, "the settings store is not used, the defaults apply: " + why)) << show.err;
  EXPECT_TRUE(Has(show.out, "PrimaryDNS = dns.google")) << show.out;
  Outcome set = Run({"config", "set", "Threads", "3"});
  EXPECT_EQ(1, set.exit_code);
  EXPECT_TRUE(Has(set.err, "settings not saved: " + why)) << set.err;
  // Nothing may be created in a refused folder, the key file included.
  EXPECT_FALSE(fs::exists(store_ / "secret.key"));
}

}  // namespace
