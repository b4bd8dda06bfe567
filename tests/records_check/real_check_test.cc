// Whole checks against real servers from Debian on loopback: NSD serving the
// zone beside this file, a private Postfix (the SMTP tests' configuration:
// alice and bob exist, grey is greylisted, everyone else is unknown), and
// dante as the Socks5 proxy. Each is started by the test in the foreground
// with its own files in a temporary folder and stopped by its own process
// id. The tests skip themselves where a server is not installed or cannot
// be started (Postfix needs root).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "orblib/email_verify.h"
#include "tests/engine/check_fixture.h"
#include "tests/real/dns/real_dns_servers.h"
#include "tests/support/temp_dir.h"

namespace check_test {
namespace {

namespace fs = std::filesystem;
using testing::Contains;
using testing::HasSubstr;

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

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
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

// Starts `args` in a process group of its own, output into `out_path`.
pid_t Spawn(std::vector<std::string> args, const std::string& out_path) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(null_fd, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) setpgid(pid, pid);
  close(out);
  close(null_fd);
  return pid;
}

// Waits for `pid` at most `timeout`, then kills its group.
int WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || std::chrono::steady_clock::now() > deadline) break;
    poll(nullptr, 0, 20);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

bool WaitAccepts(int port, pid_t pid, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!Accepts(port)) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return false;
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 20);
  }
  return true;
}

// A private Postfix with the SMTP tests' configuration templates.
class Postfix {
 public:
  ~Postfix() { Stop(); }
  std::string Start() {
    if (access("/usr/sbin/postfix", X_OK) != 0 || access("/usr/lib/postfix/sbin/master", X_OK) != 0) {
      return "postfix is not installed";
    }
    port = FreePort();
    int port_novrfy = FreePort();
    fs::path root = dir_.path();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root / "conf");
    fs::create_directories(root / "queue");
    fs::create_directories(root / "data");
    passwd* owner = getpwnam("postfix");
    if (owner == nullptr) return "no postfix user";
    if (chown((root / "data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
      return "cannot hand the data folder to postfix (needs root)";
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
    pid_t check = Spawn({"/usr/sbin/postfix", "-c", conf, "check"}, out);
    if (check < 0 || WaitExit(check, std::chrono::seconds(30)) != 0) {
      return "postfix check failed: " + ReadFile(out);
    }
    master_ = Spawn({"/usr/lib/postfix/sbin/master", "-c", conf, "-d"}, out);
    if (master_ < 0 || !WaitAccepts(port, master_, std::chrono::seconds(20))) {
      return "Postfix does not listen: " + ReadFile(out);
    }
    return "";
  }
  void Stop() {
    if (master_ <= 0) return;
    kill(-master_, SIGTERM);
    WaitExit(master_, std::chrono::seconds(10));
    master_ = -1;
  }
  std::string Log() const { return ReadFile(dir_.path() / "maillog"); }

  int port = 0;

 private:
  orblib_test::TempDir dir_{"orblib-check-postfix"};
  pid_t master_ = -1;
};

// dante without authentication.
class Dante {
 public:
  ~Dante() { Stop(); }
  std::string Start() {
    const char* binary = nullptr;
    for (const char* path : {"/usr/sbin/danted", "/usr/sbin/sockd"}) {
      if (access(path, X_OK) == 0) binary = path;
    }
    if (binary == nullptr) return "dante is not installed";
    port = FreePort();
    std::string conf = ReadFile(std::string(ORBLIB_DANTE_CONFIG_DIR) + "/danted.conf.in");
    ReplaceAll(&conf, "@PORT@", std::to_string(port));
    ReplaceAll(&conf, "@METHOD@", "none");
    ReplaceAll(&conf, "@USERS@",
               geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : "");
    std::ofstream(dir_.File("danted.conf")) << conf;
    pid_ = Spawn({binary, "-f", dir_.File("danted.conf"), "-p", dir_.File("danted.pid"), "-N", "1"},
                 dir_.File("danted.log"));
    if (pid_ < 0 || !WaitAccepts(port, pid_, std::chrono::seconds(10))) {
      return "dante did not start: " + ReadFile(dir_.File("danted.log"));
    }
    return "";
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    WaitExit(pid_, std::chrono::seconds(5));
    kill(-pid_, SIGKILL);
    pid_ = -1;
  }

  int port = 0;

 private:
  orblib_test::TempDir dir_{"orblib-check-dante"};
  pid_t pid_ = -1;
};

struct Servers {
  real_dns::RealDnsServers dns;
  Postfix postfix;
  Dante dante;
  std::string dns_error, postfix_error, dante_error;
};

class RealCheckTest : public CheckTest {
 protected:
  static void SetUpTestSuite() {
    servers_ = new Servers;
    if (!servers_->dns.Start(false)) servers_->dns_error = servers_->dns.error();
    servers_->postfix_error = servers_->postfix.Start();
    servers_->dante_error = servers_->dante.Start();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }
  void SetUp() override {
    CheckTest::SetUp();
    if (!servers_->dns_error.empty()) GTEST_SKIP() << servers_->dns_error;
    if (!servers_->postfix_error.empty()) GTEST_SKIP() << servers_->postfix_error;
    SetText(settings.PrimaryDNS, servers_->dns.nsd_spec());
    SetDefaultSmtpPort(servers_->postfix.port);
  }

  struct Expected {
    const char* address;
    int32_t result;
    std::string comment_part;
  };
  std::vector<Expected> Cases() {
    return {
        {"alice@orblib.test", Exist, "127.0.0.1 \"250 2.1.5 Ok\""},
        {"carol@orblib.test", NotExistSmtp, "User unknown"},
        {"grey@orblib.test", Unknown, "Greylisted"},
    };
  }
  void ExpectChecked(CEmailVerify& contact, const Expected& e) {
    SCOPED_TRACE(e.address);
    ASSERT_EQ(contact.GetObjectStatus(), Complete);
    EXPECT_EQ(contact.GetObjectResult(), e.result);
    EXPECT_THAT(contact.GetCommentString(), HasSubstr(e.comment_part));
    std::vector<std::string> log = LogLines(contact.GetLogString());
    EXPECT_THAT(log, Contains("RCPT TO:<" + std::string(e.address) + ">"));
    EXPECT_THAT(log, Contains("QUIT"));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), contact.GetCommentString());
  }

  static Servers* servers_;
};

Servers* RealCheckTest::servers_ = nullptr;

TEST_F(RealCheckTest, EachVerdictAlone) {
  for (const Expected& e : Cases()) {
    CEmailVerify contact;
    contact.SetEmail(e.address, nullptr, nullptr, 0);
    ASSERT_EQ(contact.Start(), 1);
    ASSERT_TRUE(WaitUntil([&] { return contact.IsComplete() == 1; }, 30000)) << e.address;
    ExpectChecked(contact, e);
  }
  CEmailVerify gone;
  gone.SetEmail("nobody@gone.test", nullptr, nullptr, 0);
  gone.Start();
  ASSERT_TRUE(WaitUntil([&] { return gone.IsComplete() == 1; }, 30000));
  EXPECT_EQ(gone.GetObjectResult(), NotExistDns);
  EXPECT_EQ(std::string(gone.GetCommentString()), Message(98) + ": \"" + Message(83) + "\".");
}

TEST_F(RealCheckTest, OneDomainAsAGroup) {
  std::vector<Expected> cases = Cases();
  std::vector<std::unique_ptr<CEmailVerify>> contacts;
  for (const Expected& e : cases) {
    contacts.push_back(std::make_unique<CEmailVerify>());
    contacts.back()->SetEmail(e.address, nullptr, nullptr, 0);
  }
  void* members[] = {contacts[1]->GetCMEmailPtr(), contacts[2]->GetCMEmailPtr()};
  ASSERT_EQ(contacts[0]->CheckBulkEmail(2, members), 2);
  ASSERT_TRUE(WaitUntil([&] { return contacts[0]->IsComplete() == 1; }, 30000));
  for (size_t i = 0; i < cases.size(); ++i) ExpectChecked(*contacts[i], cases[i]);
  // One session: every record saw the one MAIL FROM, each only its own RCPT.
  std::vector<std::string> carol = LogLines(contacts[1]->GetLogString());
  EXPECT_THAT(carol, Contains("MAIL FROM:<verifier@client.test>"));
  EXPECT_THAT(carol, testing::Not(Contains("RCPT TO:<alice@orblib.test>")));

  // A domain without mail servers, as a group.
  CEmailVerify a, b;
  a.SetEmail("a@gone.test", nullptr, nullptr, 0);
  b.SetEmail("b@gone.test", nullptr, nullptr, 0);
  void* gone_members[] = {b.GetCMEmailPtr()};
  ASSERT_EQ(a.CheckBulkEmail(1, gone_members), 1);
  ASSERT_TRUE(WaitUntil([&] { return a.IsComplete() == 1; }, 30000));
  EXPECT_EQ(a.GetObjectResult(), NotExistDns);
  EXPECT_EQ(b.GetObjectResult(), NotExistDns);
  EXPECT_STREQ(a.GetCommentString(), b.GetCommentString());
}

// UseMapping 1 keeps DNS off the proxy (SMTP only goes through dante); 0
// sends the DNS datagrams through dante's UDP relay as well.
class RealProxyTest : public RealCheckTest, public testing::WithParamInterface<int> {};

TEST_P(RealProxyTest, ThroughTheProxy) {
  if (!servers_->dante_error.empty()) GTEST_SKIP() << servers_->dante_error;
  settings.UseSocks5 = 1;
  settings.UseMapping = GetParam();
  settings.Socks5Auth = 0;
  SetText(settings.Socks5Addr, "127.0.0.1");

  // A dead proxy: no relay can be reached, which shows the route is the proxy's.
  settings.Socks5Port = FreePort();
  CEmailVerify blocked;
  blocked.SetEmail("alice@orblib.test", nullptr, nullptr, 0);
  blocked.Start();
  ASSERT_TRUE(WaitUntil([&] { return blocked.IsComplete() == 1; }, 30000));
  EXPECT_EQ(blocked.GetObjectResult(), Unknown);
  if (GetParam() != 0) {
    EXPECT_EQ(std::string(blocked.GetCommentString()), Message(466));
  }

  settings.Socks5Port = servers_->dante.port;
  std::vector<std::unique_ptr<CEmailVerify>> contacts;
  for (const Expected& e : Cases()) {
    contacts.push_back(std::make_unique<CEmailVerify>());
    contacts.back()->SetEmail(e.address, nullptr, nullptr, 0);
  }
  void* members[] = {contacts[1]->GetCMEmailPtr(), contacts[2]->GetCMEmailPtr()};
  ASSERT_EQ(contacts[0]->CheckBulkEmail(2, members), 2);
  ASSERT_TRUE(WaitUntil([&] { return contacts[0]->IsComplete() == 1; }, 30000));
  std::vector<Expected> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) ExpectChecked(*contacts[i], cases[i]);
}

INSTANTIATE_TEST_SUITE_P(Mapping, RealProxyTest, testing::Values(1, 0));

}  // namespace
}  // namespace check_test
