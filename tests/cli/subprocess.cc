/*
 * Starts a program with its own argument list, merged environment and input, and collects what it
 * prints and how it ends. The constructor prepares all strings, forks and keeps the read ends of
 * two pipes; Wait drains both pipes together, so that a child filling one cannot block while the
 * other is read, and then reaps the process. Both steps share the descriptors, where -1 means
 * closed, and reaped_, which keeps a finished process from being signalled or waited for again.
 * Run does both in one call.
 */
#include "tests/cli/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace cli_test {

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env, const std::string& input) {
  // Standard input comes from a temporary file, so that a large input never
  // blocks the parent.
  char in_path[] = "/tmp/ambrelle-stdin-XXXXXX";
  int in_fd = mkstemp(in_path);
  if (in_fd < 0) return;
  // The open descriptor keeps the file alive, so no name stays behind in /tmp whatever happens
  // later.
  unlink(in_path);
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = write(in_fd, input.data() + done, input.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The child inherits this file offset; without the rewind it would start at the end and read
  // nothing.
  lseek(in_fd, 0, SEEK_SET);

  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that `env` replaces are left out, so a name does not appear twice.
    if (env.count(name) == 0) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // These pointers lead into env_text, which therefore must not change any more before execve.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text;
  argv_text.push_back(binary);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(in_fd);
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_fd, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    setsid();  // no controlling terminal: /dev/tty cannot be opened
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached when execve fails: the parent then sees exit code 127. _exit skips the exit handlers
    // and buffers copied from the parent.
    _exit(127);
  }
  close(in_fd);
  // As long as the parent held a write end open, reading would never reach the end of the output.
  close(out_pipe[1]);
  close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
}

Child::~Child() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

void Child::Signal(int sig) {
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

Outcome Child::Wait(int timeout_ms) {
  Outcome outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      outcome.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check above.
    if (poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count())) <= 0) continue;
    for (int i = 0; i < n; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
      bool is_out = fds[i].fd == out_fd_;
      // End of output or a read error closes this pipe; the loop ends once both are -1.
      if (got <= 0) {
        close(fds[i].fd);
        (is_out ? out_fd_ : err_fd_) = -1;
      } else {
        (is_out ? out_ : err_).append(buffer, static_cast<size_t>(got));
      }
    }
  }
  int status = 0;
  if (pid_ > 0 && !reaped_) {
    waitpid(pid_, &status, 0);
    reaped_ = true;
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  }
  outcome.out = out_;
  outcome.err = err_;
  return outcome;
}

Outcome Run(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env, const std::string& input, int timeout_ms) {
  Child child(binary, args, env, input);
  return child.Wait(timeout_ms);
}

}  // namespace cli_test
