#include "tests/real/dns/real_dns_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#ifndef ORBLIB_REAL_DNS_DIR
#error "ORBLIB_REAL_DNS_DIR must name the folder of the zone and configuration files"
#endif

extern char** environ;

namespace real_dns {

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size())) {
    text->replace(at, from.size(), to);
  }
}

// A port that is free for UDP and TCP on 127.0.0.1 right now.
int FreePort() {
  for (int tries = 0; tries < 20; ++tries) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      if (u >= 0) close(u);
      continue;
    }
    int t = socket(AF_INET, SOCK_STREAM, 0);
    const bool tcp_free = t >= 0 && bind(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    if (t >= 0) close(t);
    close(u);
    if (tcp_free) return ntohs(sa.sin_port);
  }
  return 0;
}

// Asks 127.0.0.1:port for the SOA of "test." until it answers.
bool Answers(int port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t query[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                           4,    't',  'e',  's',  't', 0, 0, 6, 0, 1};
  sendto(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLIN, 0};
  bool ok = false;
  if (poll(&p, 1, 200) == 1) {
    uint8_t reply[512];
    ssize_t n = recv(fd, reply, sizeof reply, 0);
    ok = n >= 12 && reply[0] == 0x12 && reply[1] == 0x34 && (reply[3] & 0x0F) == 0;
  }
  close(fd);
  return ok;
}

}  // namespace

std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/sbin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool IsolateNetwork() {
  if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP;
  up = up && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  close(fd);
  return up;
}

RealDnsServers::RealDnsServers() : dir_("orblib-real-dns") {}

RealDnsServers::~RealDnsServers() {
  Stop(&unbound_pid_);
  Stop(&nsd_pid_);
}

std::string RealDnsServers::nsd_spec() const { return "127.0.0.1:" + std::to_string(nsd_port_); }

std::string RealDnsServers::unbound_spec() const {
  return "127.0.0.1:" + std::to_string(unbound_port_);
}

std::string RealDnsServers::ReadLog(const std::string& name) const {
  return ReadFile(dir_.File(name));
}

bool RealDnsServers::Start(bool with_resolver) {
  const std::string nsd = FindProgram("nsd");
  if (nsd.empty()) {
    error_ = "nsd is not installed";
    return false;
  }
  if (!StartOne(nsd, "nsd.conf.in", "nsd.conf", "-d", false, &nsd_pid_, &nsd_port_)) return false;
  if (!with_resolver) return true;
  const std::string unbound = FindProgram("unbound");
  if (unbound.empty()) {
    error_ = "unbound is not installed";
    return false;
  }
  return StartOne(unbound, "unbound.conf.in", "unbound.conf", "-d", true, &unbound_pid_,
                  &unbound_port_);
}

bool RealDnsServers::StartOne(const std::string& program, const std::string& conf_template,
                              const std::string& conf_name, const std::string& flag, bool unbound,
                              pid_t* pid, int* port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreePort();
    const int dead_port = FreePort();
    std::string conf = ReadFile(std::string(ORBLIB_REAL_DNS_DIR) + "/" + conf_template);
    ReplaceAll(&conf, "@DIR@", dir_.path().string());
    ReplaceAll(&conf, "@ZONES@", ORBLIB_REAL_DNS_DIR);
    ReplaceAll(&conf, "@PORT@", std::to_string(*port));
    ReplaceAll(&conf, "@NSD_PORT@", std::to_string(nsd_port_));
    ReplaceAll(&conf, "@DEAD_PORT@", std::to_string(dead_port));
    const std::string conf_path = dir_.File(conf_name);
    std::ofstream(conf_path) << conf;

    const std::string out_path = dir_.File(conf_name + ".out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> args = {program, flag, "-c", conf_path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      *pid = -1;
      error_ = "cannot start " + program;
      return false;
    }
    // Up to 10 s of real time for the server to answer.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (waitpid(*pid, &status, WNOHANG) == *pid) {
        exited = true;
        *pid = -1;
        break;
      }
      if (Answers(*port)) return true;
    }
    if (!exited) Stop(pid);
    error_ = program + " did not come up: " + ReadLog(conf_name + ".out") +
             ReadLog(unbound ? "unbound.log" : "nsd.log");
  }
  return false;
}

void RealDnsServers::Stop(pid_t* pid) {
  if (*pid <= 0) return;
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  kill(*pid, SIGTERM);
  // NSD's main process stops its children before it ends; give it 5 s.
  bool ended = false;
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ended = poll(&p, 1, 5000) == 1;
    close(pidfd);
  }
  if (!ended) kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  *pid = -1;
}

}  // namespace real_dns
