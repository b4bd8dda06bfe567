/*
 * Runs a private SOCKS server as a child process on one loopback port. Start writes a filled
 * configuration into the temporary folder, launches the program and polls until the port accepts a
 * connection. A failure comes back as text and success as an empty string. spec() reports the port
 * chosen by Start, so it is useful only afterwards.
 */
#include "tests/real/support/dante_server.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <vector>

#include "tests/real/support/config_template.h"
#include "tests/real/support/loopback.h"

#ifndef ORBLIB_REAL_DIR
#error "ORBLIB_REAL_DIR must name tests/real"
#endif

namespace real_servers {

namespace {

const std::string kConfigDir = std::string(ORBLIB_REAL_DIR) + "/dante";

}  // namespace

std::string DanteServer::FindBinary() {
  std::string path = FindProgram("danted");
  return path.empty() ? FindProgram("sockd") : path;
}

std::string DanteServer::spec() const { return LoopbackSpec(port_); }

std::string DanteServer::log() const { return ReadFile(dir_.File("danted.log")); }

std::string DanteServer::Start(const std::string& method) {
  const std::string binary = FindBinary();
  if (binary.empty()) return "dante (danted/sockd) is not installed";
  port_ = FreeTcpPort();
  if (port_ == 0) return "no free loopback port";
  const std::string conf = ReadFile(kConfigDir + "/danted.conf.in");
  if (conf.empty()) return "no danted.conf.in";
  const std::string conf_path = dir_.File("danted.conf");
  const std::string pid_path = dir_.File("danted.pid");
  // Only a root process gets the two user lines; for anyone else @USERS@ is replaced by nothing.
  WriteFile(conf_path,
            Fill(conf, {{"@PORT@", std::to_string(port_)},
                        {"@METHOD@", method},
                        {"@USERS@", geteuid() == 0 ? "user.privileged: root\nuser.unprivileged: nobody"
                                                   : ""}}));

  std::vector<std::string> args;
  if (method == "username") {
    // Bind-mounted copies of the account files with the fixture account
    // added.
    std::string passwd = ReadFile("/etc/passwd");
    std::string shadow = ReadFile("/etc/shadow");
    std::istringstream account(ReadFile(kConfigDir + "/test_account.txt"));
    for (std::string line; std::getline(account, line);) {
      // Both prefixes are seven characters long, so a line "passwd x:y" adds "x:y" to the passwd
      // copy. Lines with neither prefix are ignored.
      if (line.rfind("passwd ", 0) == 0) passwd += line.substr(7) + "\n";
      if (line.rfind("shadow ", 0) == 0) shadow += line.substr(7) + "\n";
    }
    WriteFile(dir_.File("passwd"), passwd);
    WriteFile(dir_.File("shadow"), shadow);
    // The copy starts from the system's shadow file, so only its owner may read it.
    chmod(dir_.File("shadow").c_str(), 0600);
    // The word "sh" becomes $0 of the script, which makes the two account copies $1 and $2, the
    // program $3, the configuration $4 and the pid file $5. Private propagation keeps the bind
    // mounts from reaching the rest of the system. The final exec replaces the shell, so the
    // process being watched and stopped is the server itself.
    args = {"/usr/bin/unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "mount --bind \"$1\" /etc/passwd && mount --bind \"$2\" /etc/shadow && "
            "exec \"$3\" -f \"$4\" -p \"$5\" -N 1",
            "sh", dir_.File("passwd"), dir_.File("shadow"), binary, conf_path, pid_path};
  } else {
    args = {binary, "-f", conf_path, "-p", pid_path, "-N", "1"};
  }
  if (!process_.Start(args, dir_.File("danted.log"))) return "cannot start dante";
  if (!process_.WaitReady([this] { return AcceptsTcp(port_); }, std::chrono::seconds(10))) {
    return (process_.running() ? "dante did not start listening: " : "dante exited: ") + log();
  }
  return "";
}

void DanteServer::Stop() { process_.Stop(std::chrono::seconds(5)); }

}  // namespace real_servers
