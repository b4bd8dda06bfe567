// The SMTP dialogue against a real Postfix (Debian's postfix), started by the
// test in the foreground with its own configuration, queue and data folders
// under a temporary folder, smtpd on loopback ports. No system service is
// involved and nothing is delivered. The test skips itself when postfix is
// not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/globals.h"
#include "orblib/settings.h"
#include "smtp/smtp_client.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;

constexpr const char* kPostfixCommand = "/usr/sbin/postfix";
constexpr const char* kMasterDaemon = "/usr/lib/postfix/sbin/master";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// A loopback port nobody listens on right now.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Starts `argv` with its output going to `log_path`; the child dies with
// this process. Returns its process id, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& log_path) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid != 0) return pid;
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  setpgid(0, 0);
  FILE* out = std::fopen(log_path.c_str(), "a");
  if (out != nullptr) {
    dup2(fileno(out), 1);
    dup2(fileno(out), 2);
  }
  execv(args[0], args.data());
  _exit(127);
}

// Waits for `pid` to end, at most `timeout`; kills it when it does not.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    poll(nullptr, 0, 20);
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// One private Postfix instance for the whole suite.
class PostfixInstance {
 public:
  // Empty when it runs; otherwise why it could not be started.
  std::string Start() {
    port = FreePort();
    port_novrfy = FreePort();
    if (port == 0 || port_novrfy == 0 || port == port_novrfy) return "no free loopback port";
    fs::path root = dir_.path();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root / "conf");
    fs::create_directories(root / "queue");
    fs::create_directories(root / "data");
    passwd* owner = getpwnam("postfix");
    if (owner == nullptr) return "no postfix user";
    if (chown((root / "data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      return "cannot hand the data folder to postfix (the test must run as root)";
    }

    const fs::path templates = ORBLIB_POSTFIX_CONFIG_DIR;
    for (const char* name : {"main.cf", "master.cf", "mailboxes", "recipient_access"}) {
      fs::path source = templates / name;
      if (!fs::exists(source)) source = templates / (std::string(name) + ".in");
      std::string text = ReadFile(source);
      ReplaceAll(&text, "@DIR@", root.string());
      ReplaceAll(&text, "@PORT_NOVRFY@", std::to_string(port_novrfy));
      ReplaceAll(&text, "@PORT@", std::to_string(port));
      std::ofstream(root / "conf" / name, std::ios::binary) << text;
    }

    const std::string conf = (root / "conf").string();
    const std::string out = (root / "postfix.out").string();
    // Creates the queue folders with the owners Postfix wants.
    pid_t check = Spawn({kPostfixCommand, "-c", conf, "check"}, out);
    if (check < 0 || WaitExit(check, std::chrono::seconds(30)) != 0) {
      return "postfix check failed: " + ReadFile(out);
    }
    master_ = Spawn({kMasterDaemon, "-c", conf, "-d"}, out);
    if (master_ < 0) return "cannot start the Postfix master";
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(Accepts(port) && Accepts(port_novrfy))) {
      int status = 0;
      if (waitpid(master_, &status, WNOHANG) == master_) {
        master_ = -1;
        return "the Postfix master ended: " + ReadFile(out);
      }
      if (std::chrono::steady_clock::now() > deadline) return "Postfix does not listen";
      poll(nullptr, 0, 20);
    }
    return "";
  }

  void Stop() {
    if (master_ <= 0) return;
    // The master and the daemons it started share its process group.
    kill(-master_, SIGTERM);
    WaitExit(master_, std::chrono::seconds(10));
    master_ = -1;
  }

  std::string Log() const { return ReadFile(dir_.path() / "maillog"); }

  // Waits until the log holds `count` lines containing `text`.
  bool WaitForLog(const std::string& text, int count, std::string* log) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      *log = Log();
      int seen = 0;
      for (size_t at = log->find(text); at != std::string::npos; at = log->find(text, at + 1)) ++seen;
      if (seen >= count) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      poll(nullptr, 0, 20);
    }
  }

  int port = 0;
  int port_novrfy = 0;

 private:
  orblib_test::TempDir dir_{"orblib-postfix"};
  pid_t master_ = -1;
};

class PostfixTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(kPostfixCommand, X_OK) != 0 || access(kMasterDaemon, X_OK) != 0) return;
    // Postfix's master insists on root; an ordinary developer skips these.
    if (geteuid() != 0) return;
    instance_ = new PostfixInstance;
    start_error_ = new std::string(instance_->Start());
  }
  static void TearDownTestSuite() {
    if (instance_ != nullptr) instance_->Stop();
    delete instance_;
    delete start_error_;
    instance_ = nullptr;
    start_error_ = nullptr;
  }

  void SetUp() override {
    if (instance_ == nullptr) GTEST_SKIP() << "postfix is not installed, or not running as root";
    ASSERT_EQ(*start_error_, "");
    saved_ = settings;
    settings = CM_settings();
    settings.DetectDomain = 1;
    settings.DoRset = 1;
    settings.UseVrfy = 0;
    settings.UseSocks5 = 0;
  }
  void TearDown() override {
    if (instance_ != nullptr) settings = saved_;
  }

  static void Log(void* user, int32_t, const char* text) {
    static_cast<std::vector<std::string>*>(user)->push_back(text);
  }
  std::string Relay(int port) { return "127.0.0.1:" + std::to_string(port); }
  // The local port of the client's connection, as Postfix logs it.
  int LocalPort() {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(client.connection.GetSocket(), reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      return 0;
    }
    return ntohs(local.sin_port);
  }
  // Postfix's "disconnect from" line of the session from local port `port`:
  // it lists every command of the session with its count.
  std::string DisconnectLine(int port) {
    const std::string key = "disconnect from unknown[127.0.0.1]:" + std::to_string(port) + " ";
    std::string log;
    EXPECT_TRUE(instance_->WaitForLog(key, 1, &log)) << log;
    size_t at = log.find(key);
    if (at == std::string::npos) return "";
    return log.substr(at, log.find('\n', at) - at);
  }

  static PostfixInstance* instance_;
  static std::string* start_error_;
  SMTPClient client;
  std::vector<std::string> lines;
  char comment[620] = "";

 private:
  CM_settings saved_;
};

PostfixInstance* PostfixTest::instance_ = nullptr;
std::string* PostfixTest::start_error_ = nullptr;

TEST_F(PostfixTest, ClassifiesPostfixRepliesAndEndsWithoutData) {
  std::string relay = Relay(instance_->port);
  client.SetTarget(relay.c_str(), &PostfixTest::Log, &lines);
  ASSERT_EQ(client.StartSession("verifier@client.test", "client.test", comment, sizeof comment), 0)
      << comment;
  int port = LocalPort();
  EXPECT_THAT(comment, HasSubstr("250 2.1.0"));

  struct Case {
    const char* address;
    int result;
    const char* reply;
  } cases[] = {
      {"alice@orblib.test", 1, "250 2.1.5"},
      {"Bob@Orblib.Test", 1, "250 2.1.5"},
      {"nobody@orblib.test", 0, "550 5.1.1"},
      {"grey@orblib.test", 2, "450 4.7.1"},
      {"full@orblib.test", 2, "552 5.2.2"},       // mentions "over quota"
      {"someone@elsewhere.test", 2, "554 5.7.1"},  // relay access denied
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.CheckMailbox(c.address, comment, sizeof comment, 0), c.result) << comment;
    EXPECT_THAT(comment, testing::StartsWith(c.reply)) << c.address;
  }
  client.EndSession();
  EXPECT_EQ(client.connection.GetSocket(), kInvalidSocket);

  std::string line = DisconnectLine(port);
  EXPECT_THAT(line, HasSubstr("helo=1"));
  EXPECT_THAT(line, HasSubstr("mail=1"));
  EXPECT_THAT(line, HasSubstr("rcpt=2/6"));
  EXPECT_THAT(line, HasSubstr("rset=1"));
  EXPECT_THAT(line, HasSubstr("quit=1"));
  EXPECT_THAT(line, Not(HasSubstr("data")));
  EXPECT_THAT(line, Not(HasSubstr("ehlo")));
  EXPECT_THAT(instance_->Log(), Not(HasSubstr("queued as")));
}

TEST_F(PostfixTest, VrfyIsLoggedWhereAnsweredAndWhereDisabled) {
  settings.UseVrfy = 1;
  for (int port : {instance_->port, instance_->port_novrfy}) {
    SCOPED_TRACE(port);
    lines.clear();
    std::string relay = Relay(port);
    client.SetTarget(relay.c_str(), &PostfixTest::Log, &lines);
    ASSERT_EQ(client.StartSession("verifier@client.test", "client.test", comment, sizeof comment), 0)
        << comment;
    EXPECT_EQ(client.CheckMailbox("alice@orblib.test", comment, sizeof comment, 0), 1);
    EXPECT_EQ(client.CheckMailbox("nobody@orblib.test", comment, sizeof comment, 0), 0);
    client.EndSession();
    EXPECT_THAT(lines, testing::Contains("VRFY alice@orblib.test"));
    EXPECT_THAT(lines, Not(testing::Contains("VRFY nobody@orblib.test")));
    if (port == instance_->port) {
      EXPECT_THAT(lines, testing::Contains(testing::StartsWith("252 2.0.0 alice@orblib.test")));
    } else {
      EXPECT_THAT(lines, testing::Contains(testing::StartsWith("502 5.5.1")));
    }
  }
}

TEST_F(PostfixTest, DetectedDomainAndPostmasterSenderWithoutReset) {
  settings.DetectDomain = 0;
  settings.DoRset = 0;
  std::string relay = Relay(instance_->port);
  client.SetTarget(relay.c_str(), &PostfixTest::Log, &lines);
  ASSERT_EQ(client.StartSession("", "ignored.test", comment, sizeof comment), 0) << comment;
  int port = LocalPort();
  EXPECT_EQ(client.CheckMailbox("bob@orblib.test", comment, sizeof comment, 0), 1);
  client.EndSession();
  EXPECT_THAT(lines, testing::Contains("HELO localhost"));
  EXPECT_THAT(lines, testing::Contains("MAIL FROM:<postmaster@localhost>"));
  std::string line = DisconnectLine(port);
  EXPECT_THAT(line, HasSubstr("quit=1"));
  EXPECT_THAT(line, Not(HasSubstr("rset")));
  EXPECT_THAT(line, Not(HasSubstr("data")));
}

}  // namespace
