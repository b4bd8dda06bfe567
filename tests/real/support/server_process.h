// One server program from Debian run by a test in the foreground: started in
// a process group of its own (the daemons it forks stay in that group), its
// output in a file of the test's temporary folder, stopped by its own process
// id. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace real_servers {

// Where program `name` is installed (/usr/sbin, /usr/bin, /usr/local/sbin,
// /sbin); "" when it is not.
std::string FindProgram(const char* name);

class ServerProcess {
 public:
  ServerProcess() = default;
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs `argv` (argv[0] a full path) with standard input from /dev/null
  // and both outputs appended to `out_path`. The child is sent SIGTERM when
  // the thread that started it ends, so a crashed test leaves no server
  // behind. False when it cannot be forked.
  bool Start(const std::vector<std::string>& argv, const std::string& out_path);

  // Polls `ready` until it holds (true), the process ends or `limit` passes
  // (false; running() tells the two apart).
  bool WaitReady(const std::function<bool()>& ready, std::chrono::milliseconds limit);

  // Waits at most `limit` for the process to end by itself and returns its
  // exit code; -1 when a signal ended it, or when it had to be killed with
  // its group at the limit.
  int Wait(std::chrono::milliseconds limit);

  // Sends SIGTERM to the whole group, or with `leader_only` to the process
  // alone (a server that stops its own children), waits at most `grace`,
  // then kills whatever is left of the group.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(10), bool leader_only = false);

  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

}  // namespace real_servers
