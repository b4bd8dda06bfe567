// The Socks5 routes of the client sockets against a real dante (Debian's
// dante-server) started on a loopback port: CONNECT carrying a line dialogue,
// UDP ASSOCIATE carrying a datagram and its answer, without authentication
// and with a user name and password. Skipped when dante is not installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "frame/messages.h"
#include "sim/scripted/tcp_script_server.h"
#include "sim/scripted/udp_script_server.h"
#include "tests/support/temp_dir.h"
#include "transport/client_tcp_sock.h"
#include "transport/client_udp_sock.h"

namespace {

constexpr char kUser[] = "orbtest";
constexpr char kPassword[] = "orb-Test-5";  // the fixture account's, see test_account.txt

std::string Message(uint32_t id) {
  char buf[300] = {};
  LoadMessage(id, buf, sizeof buf);
  return buf;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

void Replace(std::string& text, const std::string& key, const std::string& value) {
  for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
}

// Debian installs the server as danted; upstream calls it sockd.
std::string FindDante() {
  for (const char* path : {"/usr/sbin/danted", "/usr/sbin/sockd", "/usr/local/sbin/sockd",
                           "/usr/bin/danted", "/usr/bin/sockd"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

uint16_t FreeLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// One private dante in a temporary folder, in a process group of its own.
class Dante {
 public:
  ~Dante() { Stop(); }

  // method: "none" or "username". With "username" dante checks the fixture
  // account, which exists only in a mount namespace of dante's own.
  bool Start(const std::string& binary, const std::string& method, std::string* why) {
    port_ = FreeLoopbackPort();
    std::string conf = ReadFile(std::string(ORBLIB_DANTE_CONFIG_DIR) + "/danted.conf.in");
    if (conf.empty()) {
      *why = "no danted.conf.in";
      return false;
    }
    Replace(conf, "@PORT@", std::to_string(port_));
    Replace(conf, "@METHOD@", method);
    Replace(conf, "@USERS@", geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody" : "");
    std::string conf_path = dir_.File("danted.conf");
    std::string pid_path = dir_.File("danted.pid");
    log_path_ = dir_.File("danted.log");
    WriteFile(conf_path, conf);

    std::vector<std::string> args;
    if (method == "username") {
      // Bind-mounted copies of the account files with the fixture account
      // added: the system's own files are never touched.
      std::string passwd = ReadFile("/etc/passwd");
      std::string shadow = ReadFile("/etc/shadow");
      std::istringstream account(ReadFile(std::string(ORBLIB_DANTE_CONFIG_DIR) + "/test_account.txt"));
      for (std::string line; std::getline(account, line);) {
        if (line.rfind("passwd ", 0) == 0) passwd += line.substr(7) + "\n";
        if (line.rfind("shadow ", 0) == 0) shadow += line.substr(7) + "\n";
      }
      WriteFile(dir_.File("passwd"), passwd);
      WriteFile(dir_.File("shadow"), shadow);
      chmod(dir_.File("shadow").c_str(), 0600);
      args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
              "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
              "exec \"$3\" -f \"$4\" -p \"$5\" -N 1",
              "sh", dir_.File("passwd"), dir_.File("shadow"), binary, conf_path, pid_path};
    } else {
      args = {binary, "-f", conf_path, "-p", pid_path, "-N", "1"};
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int log_fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      dup2(null_fd, 0);
      dup2(log_fd, 1);
      dup2(log_fd, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(log_fd);
    close(null_fd);
    if (pid_ < 0) {
      *why = "fork failed";
      return false;
    }
    setpgid(pid_, pid_);
    // Ready when it accepts on its port (bounded).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = "dante exited: " + ReadFile(log_path_);
        return false;
      }
      if (CanConnect(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *why = "dante did not start listening: " + ReadFile(log_path_);
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);  // children that outlived their parent
    pid_ = -1;
  }

  std::string spec() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return ReadFile(log_path_); }

 private:
  orblib_test::TempDir dir_{"orblib-dante"};
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

class DanteTest : public testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    std::string binary = FindDante();
    if (binary.empty()) GTEST_SKIP() << "dante (danted/sockd) is not installed";
    method_ = GetParam();
    std::string why;
    ASSERT_TRUE(dante_.Start(binary, method_, &why)) << why;
  }
  bool WithLogin() const { return method_ == "username"; }
  const char* Login() const { return WithLogin() ? kUser : nullptr; }
  const char* Password() const { return WithLogin() ? kPassword : nullptr; }

  std::string method_;
  Dante dante_;
};

TEST_P(DanteTest, ConnectCarriesALineDialogue) {
  sim::TcpScriptServer mx;
  mx.AddScript(sim::Script()
                   .Send("220 mx.test ESMTP\r\n")
                   .ExpectLine("HELO client.test")
                   .Send("250-mx.test\r\n250 HELP\r\n")
                   .ExpectLine("QUIT")
                   .Send("221 bye\r\n")
                   .Close());
  ASSERT_TRUE(mx.Start());
  ClientTCPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, Login(), Password());
  ASSERT_EQ(sock.CreateSocket(mx.spec().c_str(), 25, 0), 0) << sock.error_text << "\n" << dante_.log();
  EXPECT_EQ(sock.proxied, 1);
  char line[512];
  ASSERT_GT(sock.ReadLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "220 mx.test ESMTP");
  EXPECT_GT(sock.SendLine("HELO client.test"), 0);
  std::string reply;
  while (reply.find("250 HELP") == std::string::npos) {
    int n = sock.ReadLine(line, sizeof line);
    ASSERT_GT(n, 0);
    reply += line;
  }
  EXPECT_GT(sock.SendLine("QUIT"), 0);
  ASSERT_GT(sock.ReadLine(line, sizeof line), 0);
  EXPECT_STREQ(line, "221 bye");
  sock.Shutdown();
  ASSERT_TRUE(mx.WaitForFinished(1));
  mx.Stop();
  EXPECT_TRUE(mx.failures().empty()) << mx.failures().front();
}

TEST_P(DanteTest, UdpAssociateCarriesADatagramAndItsAnswer) {
  sim::UdpScriptServer dns([](const std::string& query) { return "answer to " + query; });
  ASSERT_TRUE(dns.Start());
  ClientUDPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, nullptr, Login(), Password());
  uint16_t relay_port = sock.CreateSocket(dns.spec().c_str());
  ASSERT_NE(relay_port, 0) << sock.error_text << "\n" << dante_.log();
  ASSERT_EQ(sock.SetDestination(dns.spec().c_str(), 53), 1);
  ASSERT_GT(sock.Send(9, "the query"), 0);
  ASSERT_TRUE(dns.WaitForDatagrams(1)) << dante_.log();
  EXPECT_EQ(dns.datagrams()[0], "the query");  // the relay took the header off
  pollfd p{sock.datagram.GetHandle(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 5000), 1) << dante_.log();
  ASSERT_EQ(sock.IsReadable(), 1);
  char buf[256];
  int n = sock.Receive(sizeof buf, buf);
  ASSERT_EQ(n, 19);
  EXPECT_EQ(std::string(buf, n), "answer to the query");  // and our side took the relay's off
  sock.Shutdown();
}

INSTANTIATE_TEST_SUITE_P(Methods, DanteTest, testing::Values("none", "username"));

class DanteAuthTest : public DanteTest {};

TEST_P(DanteAuthTest, AWrongPasswordGivesCode15) {
  ClientTCPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, kUser, "not-the-password");
  EXPECT_EQ(sock.CreateSocket("127.0.0.1:9", 25, 0), 1);
  EXPECT_EQ(std::string(sock.error_text), Message(525)) << dante_.log();
}

TEST_P(DanteAuthTest, NoLoginWhereOneIsRequiredGivesCode13) {
  ClientTCPSock sock;
  sock.Initialize(dante_.spec().c_str(), 0, nullptr, nullptr);
  EXPECT_EQ(sock.CreateSocket("127.0.0.1:9", 25, 0), 1);
  EXPECT_EQ(std::string(sock.error_text), Message(523)) << dante_.log();
}

INSTANTIATE_TEST_SUITE_P(Username, DanteAuthTest, testing::Values("username"));

}  // namespace
