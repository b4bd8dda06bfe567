// Running the built ambrelle as a child process, as a user would: arguments,
// an environment, standard input; its exit code and both outputs back.
// Every wait is bounded: a child still running at its deadline is killed.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace cli_test {

struct Outcome {
  int exit_code = -1;   // -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
  std::string out, err;
};

class Child {
 public:
  // Starts `binary` with `args`; `env` is added to (and overrides) the
  // environment of this process. Standard input gets `input`, then EOF.
  Child(const std::string& binary, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const std::string& input);
  ~Child();  // kills a child that still runs
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Waits for the exit, reading both outputs, at most `timeout_ms`.
  Outcome Wait(int timeout_ms);

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  bool reaped_ = false;
};

Outcome Run(const std::string& binary, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, const std::string& input = "",
            int timeout_ms = 30000);

}  // namespace cli_test
