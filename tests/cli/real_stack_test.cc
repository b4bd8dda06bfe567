// One ambrelle run against real servers from Debian on loopback: NSD with
// the test zone of tests/real/dns and a private Postfix with the SMTP tests'
// configuration (alice and bob exist, grey is greylisted, everyone else is
// unknown). Skipped where a server is missing or cannot start (Postfix
// needs root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output.h"
#include "tests/cli/subprocess.h"
#include "tests/real/dns/real_dns_servers.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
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

// A private Postfix in the foreground, stopped by its own process group.
class Postfix {
 public:
  ~Postfix() {
    if (master_ > 0) {
      kill(-master_, SIGTERM);
      WaitExit(master_, std::chrono::seconds(10));
    }
  }
  std::string Start() {
    if (access("/usr/sbin/postfix", X_OK) != 0 || access("/usr/lib/postfix/sbin/master", X_OK) != 0)
      return "postfix is not installed";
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
    if (chown((root / "data").c_str(), owner->pw_uid, owner->pw_gid) != 0)
      return "cannot hand the data folder to postfix (needs root)";
    const fs::path templates = AMBRELLE_POSTFIX_CONFIG_DIR;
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
    if (check < 0 || WaitExit(check, std::chrono::seconds(30)) != 0) return "postfix check failed: " + ReadFile(out);
    master_ = Spawn({"/usr/lib/postfix/sbin/master", "-c", conf, "-d"}, out);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Accepts(port)) {
      int status = 0;
      if (master_ < 0 || waitpid(master_, &status, WNOHANG) == master_ ||
          std::chrono::steady_clock::now() > deadline)
        return "Postfix does not listen: " + ReadFile(out);
      poll(nullptr, 0, 20);
    }
    return "";
  }
  int port = 0;

 private:
  orblib_test::TempDir dir_{"ambrelle-postfix"};
  pid_t master_ = -1;
};

TEST(RealStackTest, VerifyAgainstNsdAndPostfix) {
  real_dns::RealDnsServers dns;
  if (!dns.Start(false)) GTEST_SKIP() << dns.error();
  Postfix postfix;
  std::string error = postfix.Start();
  if (!error.empty()) GTEST_SKIP() << error;

  orblib_test::TempDir home("ambrelle-real-home");
  std::map<std::string, std::string> env = {{"ORBLIB_CONFIG_DIR", home.path().string()}, {"LC_ALL", "C"}};
  const std::string input =
      "Alice <alice@orblib.test>\r\n"
      "carol@orblib.test\r\n"
      "grey@orblib.test\r\n"
      "nobody@gone.test\r\n"
      "bob@orblib.test\r\n"
      "no address\r\n";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"alice@orblib.test", "Exist"},      {"carol@orblib.test", "Not exist (SMTP)"},
      {"grey@orblib.test", "Unknown"},     {"nobody@gone.test", "Not exist (DNS)"},
      {"bob@orblib.test", "Exist"},        {"no address", "Bad syntax"}};
  for (const char* grouping : {"--group", "--no-group"}) {
    cli_test::Outcome o = cli_test::Run(
        AMBRELLE_BINARY,
        {"verify", "--quiet", grouping, "--dns", dns.nsd_spec(), "--smtp-port", std::to_string(postfix.port),
         "--set", "YourEmail=verifier@client.test", "--log"},
        env, input, 60000);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<std::string> lines;
    std::stringstream s(o.out);
    std::string line, record;
    // Rows with a log span several lines inside quotes.
    std::vector<std::vector<std::string>> rows;
    bool header = true;
    while (std::getline(s, line)) {
      record += record.empty() ? line : "\n" + line;
      std::vector<std::string> fields;
      if (!ambrelle::SplitCsvRecord(record, &fields)) continue;
      if (!header) rows.push_back(fields);
      header = false;
      record.clear();
    }
    ASSERT_EQ(rows.size(), expected.size()) << o.out;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][1], expected[i].first) << grouping;
      EXPECT_EQ(rows[i][2], expected[i].second) << grouping << " " << rows[i][1] << ": " << rows[i][3];
    }
    // The dialogue ends before any message: RSET and QUIT, never DATA.
    EXPECT_NE(rows[0][4].find("QUIT"), std::string::npos) << rows[0][4];
    EXPECT_EQ(o.out.find("DATA"), std::string::npos);
  }
}

}  // namespace
