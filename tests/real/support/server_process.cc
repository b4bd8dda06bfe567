#include "tests/real/support/server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace real_servers {

std::string FindProgram(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/sbin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::string& out_path) {
  Stop();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // Opened before the fork: the child only calls what is safe after a fork
  // in a process with threads.
  const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    setpgid(0, 0);
    dup2(null_fd, 0);
    dup2(out, 1);
    dup2(out, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // Set on both sides, so that a group signal sent right after the start
  // finds the group.
  if (pid > 0) setpgid(pid, pid);
  if (out >= 0) close(out);
  if (null_fd >= 0) close(null_fd);
  pid_ = pid > 0 ? pid : -1;
  return pid > 0;
}

bool ServerProcess::WaitReady(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    if (ready()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    poll(nullptr, 0, 20);
  }
  return false;
}

int ServerProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  // A pidfd becomes readable when the process ends; where there is none,
  // waitpid is polled.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      if (pidfd >= 0) close(pidfd);
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (done < 0 || left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left.count()));
    } else {
      poll(nullptr, 0, 20);
    }
  }
  if (pidfd >= 0) close(pidfd);
  kill(-pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

void ServerProcess::Stop(std::chrono::milliseconds grace, bool leader_only) {
  if (pid_ <= 0) return;
  const pid_t group = pid_;
  kill(leader_only ? group : -group, SIGTERM);
  Wait(grace);
  kill(-group, SIGKILL);  // daemons that outlived their parent
}

}  // namespace real_servers
