/*
 * Sets up and runs a complete Postfix instance inside a temporary folder. Start prepares the
 * folders and their owners, fills the templates, lets Postfix check the result, then launches the
 * master and waits until both ports accept connections. Each step relies on the one before it, and
 * the first failure ends Start with a text that says why. Tests then follow the sessions through
 * the mail log, which WaitForLog rereads until the expected text appears.
 */
#include "tests/real/support/postfix_server.h"

#include <poll.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/real/support/config_template.h"
#include "tests/real/support/loopback.h"

#ifndef ORBLIB_REAL_DIR
#error "ORBLIB_REAL_DIR must name tests/real"
#endif

namespace real_servers {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPostfixCommand = "/usr/sbin/postfix";
constexpr const char* kMasterDaemon = "/usr/lib/postfix/sbin/master";

}  // namespace

std::string PostfixServer::Unavailable() {
  if (access(kPostfixCommand, X_OK) != 0 || access(kMasterDaemon, X_OK) != 0) {
    return "postfix is not installed";
  }
  if (geteuid() != 0) return "the Postfix master needs root";
  return "";
}

std::string PostfixServer::Start() {
  if (std::string why = Unavailable(); !why.empty()) return why;
  port_ = FreeTcpPort();
  port_novrfy_ = FreeTcpPort();
  // Each port is released before the next is requested, so both calls can return the same number.
  if (port_ == 0 || port_novrfy_ == 0 || port_ == port_novrfy_) return "no free loopback port";
  const fs::path root = dir_.path();
  // Postfix daemons that run as the postfix user must be able to pass through this folder to reach
  // what lies below it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(root / "conf");
  fs::create_directories(root / "queue");
  fs::create_directories(root / "data");
  passwd* owner = getpwnam("postfix");
  if (owner == nullptr) return "no postfix user";
  // Postfix keeps its daemons' own state in the data folder and expects its mail user to own it.
  if (chown((root / "data").c_str(), owner->pw_uid, owner->pw_gid) != 0) {
    return "cannot hand the data folder to postfix (the test must run as root)";
  }

  const fs::path templates = fs::path(ORBLIB_REAL_DIR) / templates_;
  Placeholders values = {{"@DIR@", root.string()},
                         {"@PORT_NOVRFY@", std::to_string(port_novrfy_)},
                         {"@PORT@", std::to_string(port_)}};
  // The extra placeholders go in front because Fill works through the keys in order. An extra
  // value such as "@DIR@/socket" thus still gets its @DIR@ replaced afterwards.
  for (const auto& [key, value] : extra_) values.insert(values.begin(), {key, value});
  for (const char* name : {"main.cf", "master.cf", "mailboxes", "recipient_access"}) {
    fs::path source = templates / name;
    // A file under its plain name wins over the one ending in ".in", and both kinds are filled in
    // the same way.
    if (!fs::exists(source)) source = templates / (std::string(name) + ".in");
    if (!WriteFilled(source, root / "conf" / name, values)) return "cannot write " + std::string(name);
  }

  const std::string conf = (root / "conf").string();
  const std::string out = (root / "postfix.out").string();
  // Creates the queue folders with the owners Postfix wants.
  ServerProcess check;
  // The check has to finish before the master starts, since the master works in the queue folders
  // it creates.
  if (!check.Start({kPostfixCommand, "-c", conf, "check"}, out) ||
      check.Wait(std::chrono::seconds(30)) != 0) {
    return "postfix check failed: " + ReadFile(out);
  }
  if (!master_.Start({kMasterDaemon, "-c", conf, "-d"}, out)) return "cannot start the Postfix master";
  if (!master_.WaitReady([this] { return AcceptsTcp(port_) && AcceptsTcp(port_novrfy_); },
                         std::chrono::seconds(20))) {
    return (master_.running() ? "Postfix does not listen: " : "the Postfix master ended: ") +
           ReadFile(out);
  }
  return "";
}

// The master stops the daemons it started, which share its process group.
void PostfixServer::Stop() { master_.Stop(std::chrono::seconds(10)); }

std::string PostfixServer::Log() const { return ReadFile(dir_.path() / "maillog"); }

bool PostfixServer::WaitForLog(const std::string& text, int count, std::string* log) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    *log = Log();
    int seen = 0;
    // Occurrences are counted, and stepping by one lets them overlap: "aa" is found twice in
    // "aaa".
    for (size_t at = log->find(text); at != std::string::npos; at = log->find(text, at + 1)) ++seen;
    if (seen >= count) return true;
    // The deadline is tested after the search, so the log is read at least once and *log holds the
    // last reading on failure too.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // With no descriptors to watch, poll is simply a pause of 20 ms.
    poll(nullptr, 0, 20);
  }
}

}  // namespace real_servers
