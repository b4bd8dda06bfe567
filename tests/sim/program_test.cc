// The mailsim program: its ready line, serving, and a clean end on SIGTERM.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "sim/world/world_json.h"
#include "tests/sim/sim_clients.h"

// Runs the simulator as a real child process and judges it from outside, by its standard output,
// its exit status and the ports it serves. Spawn starts it with a pipe on its output, ReadOutput
// reads that pipe against a deadline, and WaitExit collects the status, after which the test
// closes the pipe. Long output has to be read before waiting, because a child blocked on a full
// pipe does not exit. The variable declared here hands the test's own environment to the child.
extern char** environ;

namespace mailsim {
namespace {

using Clock = std::chrono::steady_clock;

// The caller owns both members: it has to reap the process and close the descriptor. A pid of -1
// means that nothing was started.
struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Child Spawn(std::vector<std::string> args) {
  // By convention argv[0] is the program itself. The insertion must precede the loop below, which
  // stores pointers into these strings.
  args.insert(args.begin(), MAILSIM_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawn finds the end of the arguments by this null pointer.
  argv.push_back(nullptr);
  int pipe_fds[2];
  Child child;
  if (pipe(pipe_fds) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // The return value is an error number, and after a failure the pid is unspecified, so it is set
  // back to -1.
  if (posix_spawn(&child.pid, MAILSIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Without this the parent would hold a write end itself, and reading would never reach end of
  // file.
  close(pipe_fds[1]);
  child.out = pipe_fds[0];
  return child;
}

// Everything the child writes until it ends or `timeout_ms` passes, or
// until a line end when `one_line`.
std::string ReadOutput(int fd, int timeout_ms, bool one_line) {
  std::string text;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // The short wait brings the loop back to its deadline check even when the child stays silent.
    if (poll(&p, 1, 50) != 1) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // 0 means that the child closed its output, usually by ending.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (one_line && text.find('\n') != std::string::npos) break;
  }
  return text;
}

// The exit status, or -1 if it did not end within `timeout_ms` (then it is killed).
int WaitExit(pid_t pid, int timeout_ms) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  // With WNOHANG a return of 0 means that the child is still running.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left behind.
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Death by a signal maps to 128 plus its number, as shells do: SIGTERM, 15, gives 143 and cannot
  // pass for a clean 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(MailsimProgram, ServesTheDemoUntilSigterm) {
  // Port 0 lets the system pick free ports, so the real numbers have to be taken from the ready
  // line.
  Child child = Spawn({"--demo", "--dns", "127.0.0.1:0", "--smtp-port", "0"});
  ASSERT_GT(child.pid, 0);
  std::string line = ReadOutput(child.out, 10000, true);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m,
                                std::regex(R"(^mailsim: dns=127\.0\.0\.1:(\d+) smtp-port=(\d+) )")))
      << line;
  uint16_t dns_port = static_cast<uint16_t>(std::stoi(m[1]));
  uint16_t smtp_port = static_cast<uint16_t>(std::stoi(m[2]));

  auto reply = mailsim_test::ParseReply(
      mailsim_test::Exchange(dns_port, mailsim_test::BuildQuery(1, 2, "good.example.test", 15)));
  ASSERT_TRUE(reply.ok);
  ASSERT_EQ(reply.answers.size(), 1u);
  std::string exchanger = reply.answers[0].text.substr(reply.answers[0].text.find(' ') + 1);
  mailsim_test::SmtpClient c;
  ASSERT_TRUE(c.Connect(exchanger, smtp_port));
  EXPECT_EQ(c.ReadReply().substr(0, 4), "220 ");

  kill(child.pid, SIGTERM);
  // Status 0 shows that the program handled the signal; the default action would give 143.
  EXPECT_EQ(WaitExit(child.pid, 5000), 0);
  close(child.out);
}

TEST(MailsimProgram, DumpsGeneratedWorlds) {
  Child child = Spawn({"--generate", "20", "--mailboxes", "2", "--seed", "3", "--dump-world"});
  ASSERT_GT(child.pid, 0);
  // Reads to end of file, since the JSON is only complete once the child has closed its output.
  std::string json = ReadOutput(child.out, 10000, false);
  EXPECT_EQ(WaitExit(child.pid, 5000), 0);
  close(child.out);
  WorldSpec spec;
  std::string error;
  ASSERT_TRUE(ParseWorldJson(json, &spec, &error)) << error;
  EXPECT_EQ(spec.domains.size(), 20u);
}

TEST(MailsimProgram, PrintsASampleWithVerdicts) {
  Child child = Spawn({"--generate", "30", "--mailboxes", "2", "--sample", "50"});
  ASSERT_GT(child.pid, 0);
  std::string text = ReadOutput(child.out, 10000, false);
  EXPECT_EQ(WaitExit(child.pid, 5000), 0);
  close(child.out);
  std::regex row(R"(^[^@\s]+@[a-z0-9.]+\t(Exist|NotExistDns|NotExistSmtp|Unknown)$)");
  int rows = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    // Each row must end in a line feed. The fatal check leaves the test before a missing one is
    // used as a position.
    ASSERT_NE(lf, std::string::npos);
    std::string line = text.substr(pos, lf - pos);
    EXPECT_TRUE(std::regex_match(line, row)) << line;
    ++rows;
    pos = lf + 1;
  }
  EXPECT_EQ(rows, 50);
}

TEST(MailsimProgram, UsageErrors) {
  const std::vector<std::vector<std::string>> bad = {
      {},                                // no world
      {"--demo", "--dns", "localhost"},  // no port
      {"--demo", "--smtp-port", "twenty-five"},
      {"--generate", "5", "--mix", "quiet=3"},
  };
  for (const auto& args : bad) {
    Child child = Spawn(args);
    ASSERT_GT(child.pid, 0);
    // Status 2 is kept for wrong usage.
    EXPECT_EQ(WaitExit(child.pid, 5000), 2) << (args.empty() ? "" : args.back());
    close(child.out);
  }
  Child missing = Spawn({"--world", "/nonexistent/world.json"});
  EXPECT_NE(WaitExit(missing.pid, 5000), 0);
  close(missing.out);
  // The address is well formed but reserved for documentation, so the arguments pass and the run
  // ends with 1, not 2.
  Child dns_elsewhere = Spawn({"--demo", "--dns", "192.0.2.1:53"});
  EXPECT_EQ(WaitExit(dns_elsewhere.pid, 5000), 1);
  close(dns_elsewhere.out);
}

}  // namespace
}  // namespace mailsim
