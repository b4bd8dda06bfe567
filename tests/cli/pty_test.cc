// ambrelle on a terminal: the password prompt without echo, and the
// progress line, read through a pseudo-terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#if AMBRELLE_HAVE_WORLD
#include "sim/world/mail_world.h"
#endif

namespace {

const std::string kBinary = AMBRELLE_BINARY;

// A child whose standard input, output and error are one terminal.
class PtyChild {
 public:
  // An empty `config_dir` leaves the store where HOME (from `home`, when
  // given) puts it.
  PtyChild(const std::vector<std::string>& args, const std::string& config_dir, unsigned short columns = 0,
           const std::string& home = "") {
    std::vector<std::string> argv_text = {kBinary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    pid_ = forkpty(&master_, nullptr, nullptr, columns ? &size : nullptr);
    if (pid_ == 0) {
      if (config_dir.empty()) unsetenv("ORBLIB_CONFIG_DIR");
      else setenv("ORBLIB_CONFIG_DIR", config_dir.c_str(), 1);
      if (!home.empty()) {
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_CONFIG_HOME");
      }
      setenv("LC_ALL", "C", 1);
      execv(kBinary.c_str(), argv.data());
      _exit(127);
    }
  }
  ~PtyChild() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return pid_ > 0; }
  void Type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  // Reads until `needle` shows up (true) or the deadline passes.
  bool ReadUntil(const std::string& needle, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (seen_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      ssize_t n = read(master_, buffer, sizeof(buffer));
      if (n <= 0) return seen_.find(needle) != std::string::npos;
      seen_.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  int Wait(int timeout_ms) {
    ReadUntil("\x01never\x01", timeout_ms);  // drain until the terminal closes
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      usleep(1000);
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& seen() const { return seen_; }
  // The terminal's modes as the child left them (the pair shares them).
  bool EchoOn() const {
    termios modes;
    return tcgetattr(master_, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

std::string ReadAll(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    all += s.str();
  }
  return all;
}

TEST(PtyTest, PasswordIsReadWithoutEchoAndNeverStoredInClear) {
  orblib_test::TempDir home("ambrelle-pty-home");
  {
    PtyChild child({"config", "set", "Socks5Password"}, home.path().string());
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE(child.ReadUntil("(not shown): ", 10000)) << child.seen();
    child.Type("pa55-w0rd\n");
    EXPECT_EQ(child.Wait(10000), 0) << child.seen();
    EXPECT_EQ(child.seen().find("pa55-w0rd"), std::string::npos) << child.seen();
  }
  EXPECT_EQ(ReadAll(home.path()).find("pa55-w0rd"), std::string::npos);
  PtyChild get({"config", "get", "Socks5Password"}, home.path().string());
  ASSERT_TRUE(get.ReadUntil("(set)", 10000)) << get.seen();
  EXPECT_EQ(get.Wait(10000), 0);
}

TEST(PtyTest, FirstPasswordOnAnAccountWithoutConfigFolderIsKept) {
  orblib_test::TempDir home("ambrelle-fresh-home");  // no .config yet
  {
    PtyChild child({"config", "set", "Socks5Password"}, "", 0, home.path().string());
    ASSERT_TRUE(child.ReadUntil("(not shown): ", 10000)) << child.seen();
    child.Type("first-secret\n");
    EXPECT_EQ(child.Wait(10000), 0) << child.seen();
    EXPECT_NE(child.seen().find("Socks5Password saved."), std::string::npos) << child.seen();
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(home.path() / ".config/ambrelle/secret.key"));
  EXPECT_EQ(ReadAll(home.path()).find("first-secret"), std::string::npos);
  PtyChild get({"config", "get", "Socks5Password"}, "", 0, home.path().string());
  ASSERT_TRUE(get.ReadUntil("(set)", 10000)) << get.seen();
  EXPECT_EQ(get.Wait(10000), 0);
}

TEST(PtyTest, CtrlCAtThePasswordPromptTurnsEchoBackOn) {
  orblib_test::TempDir home("ambrelle-pty-home");
  PtyChild child({"config", "set", "Socks5Password"}, home.path().string());
  ASSERT_TRUE(child.ReadUntil("(not shown): ", 10000)) << child.seen();
  ASSERT_FALSE(child.EchoOn());  // the prompt is up, echo is off
  child.Type("half");
  child.Type("\x03");  // Ctrl-C: the terminal sends SIGINT
  EXPECT_EQ(child.Wait(10000), 130) << child.seen();
  EXPECT_TRUE(child.EchoOn());
  EXPECT_EQ(ReadAll(home.path()).find("half"), std::string::npos);
}

TEST(PtyTest, ProgressOnATerminalNeverCountsADeviceOrAFifo) {
  orblib_test::TempDir home("ambrelle-pty-home");
  // Counting the lines for the progress line would read /dev/zero for ever,
  // and would empty a FIFO before its lines are checked.
  PtyChild zero({"verify", "/dev/zero"}, home.path().string());
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.Wait(10000), 1) << zero.seen();
  EXPECT_NE(zero.seen().find("/dev/zero is not a text file"), std::string::npos) << zero.seen();
  const std::string fifo = home.File("list.fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  PtyChild child({"verify", "--format", "csv", fifo}, home.path().string());
  ASSERT_TRUE(child.ok());
  {
    std::ofstream writer(fifo);  // opens once the child reads
    writer << "not an address\nnor this\n";
  }
  EXPECT_EQ(child.Wait(10000), 0) << child.seen();
  EXPECT_NE(child.seen().find("2,nor this,Bad syntax"), std::string::npos) << child.seen();
}

#if AMBRELLE_HAVE_WORLD
// A world of one slow domain (60 ms before every reply) whose mailboxes
// u0..u<count-1> exist when `exists(i)`, and the list of them all, with
// `extra_lines` after them, written to list.txt in `home`.
struct SlowWorld {
  mailsim::MailWorld world;
  std::string list;
  std::string error;

  SlowWorld(const orblib_test::TempDir& home, int count, bool (*exists)(int),
            const std::string& extra_lines = "") {
    mailsim::WorldSpec spec;
    mailsim::DomainSpec slow;
    slow.name = "slow.test";
    slow.behaviour = mailsim::Behaviour::kMailboxes;
    slow.latency_ms = 60;
    std::string input;
    for (int i = 0; i < count; ++i) {
      if (exists(i)) slow.mailboxes.push_back("u" + std::to_string(i));
      input += "u" + std::to_string(i) + "@slow.test\n";
    }
    spec.domains.push_back(slow);
    list = home.File("list.txt");
    std::ofstream(list) << input + extra_lines;
    if (!world.Start(spec, mailsim::ServerOptions{}, &error) && error.empty()) error = "no world";
  }
};

TEST(PtyTest, ProgressLineAndTableOnATerminal) {
  orblib_test::TempDir home("ambrelle-pty-home");
  SlowWorld slow(home, 12, [](int) { return true; });
  ASSERT_EQ(slow.error, "");
  mailsim::MailWorld& world = slow.world;
  const std::string& list = slow.list;
  PtyChild child({"verify", "--no-group", "--threads", "2", "--dns", world.dns_endpoint(), "--smtp-port",
                  std::to_string(world.smtp_port()), list},
                 home.path().string());
  EXPECT_EQ(child.Wait(30000), 0) << child.seen();
  const std::string& screen = child.seen();
  EXPECT_NE(screen.find("/12 done"), std::string::npos) << screen;  // the progress line
  EXPECT_NE(screen.find("line    address"), std::string::npos) << screen;  // the table heading
  EXPECT_NE(screen.find("u11@slow.test"), std::string::npos);
  // The progress line is taken away before rows are printed on the same
  // terminal: no row is ever written behind it.
  std::istringstream pieces(screen);
  for (std::string piece; std::getline(pieces, piece, '\r');)
    EXPECT_FALSE(piece.find("/12 done") != std::string::npos && piece.find("@slow.test") != std::string::npos)
        << piece;
  world.Stop();
}

// On a narrow terminal every redraw of the progress line must fit on one row:
// a longer line wraps, and "\r" then redraws only its last row, leaving a
// copy of the rest on screen each time.
TEST(PtyTest, ProgressLineFitsANarrowTerminal) {
  orblib_test::TempDir home("ambrelle-pty-home");
  // More kinds of result than the slow domain gives: a longer count list.
  SlowWorld slow(home, 10, [](int i) { return i % 2 == 0; }, "no-at-sign\nghost@nowhere.test\n");
  ASSERT_EQ(slow.error, "");
  mailsim::MailWorld& world = slow.world;
  const std::string& list = slow.list;
  const size_t kColumns = 40;
  PtyChild child({"verify", "--no-group", "--threads", "1", "--dns", world.dns_endpoint(), "--smtp-port",
                  std::to_string(world.smtp_port()), "-o", home.File("out.csv"), list},
                 home.path().string(), kColumns);
  EXPECT_EQ(child.Wait(30000), 0) << child.seen();
  const std::string& screen = child.seen();
  const std::string kRedraw = "\r\033[K";
  int redraws = 0;
  for (size_t at = screen.find(kRedraw); at != std::string::npos; at = screen.find(kRedraw, at + 1)) {
    size_t begin = at + kRedraw.size();
    size_t end = screen.find_first_of("\r\n", begin);
    // A line of its own (the summary; the terminal turns "\n" into "\r\n") may wrap.
    if (end == std::string::npos || screen[end] != '\r' || screen.compare(end, 2, "\r\n") == 0) continue;
    std::string drawn = screen.substr(begin, end - begin);
    if (drawn.empty()) continue;  // the line being cleared
    ++redraws;
    EXPECT_LT(drawn.size(), kColumns) << drawn;
  }
  EXPECT_GT(redraws, 0) << screen;
  world.Stop();
}
#endif

}  // namespace
