// ambrelle verify on hostile and careless input files: byte-order marks,
// UTF-16, over-long lines, binary sources, memory limits, read errors.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/csv_rows.h"
#include "cli/output.h"
#include "tests/cli/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"
#if AMBRELLE_HAVE_WORLD
#include "sim/world/mail_world.h"
#endif

namespace {

using cli_test::Outcome;

// Runs the built program on awkward input and checks its exit code, its messages and the CSV rows
// it wrote. InputCli supplies a private directory, a fixed environment and a shell for limits and
// pipelines; WorldCli adds a simulated DNS and SMTP world, which its subclasses start in SetUp
// before any command uses its endpoints. Rows are read by position: 0 is the line number, 1 the
// address, 2 the result and 3 the comment. The world tests are built only with
// AMBRELLE_HAVE_WORLD.
const std::string kBinary = AMBRELLE_BINARY;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory needs more than any address-space limit
#else
constexpr bool kSanitized = false;
#endif

using cli_test::CsvRows;

class InputCli : public testing::Test {
 protected:
  // The private store keeps the user's settings out of the runs, and the C locale fixes the
  // language of the messages compared below. With glibc each malloc arena reserves address space
  // that ulimit -v counts, so their number is held down.
  std::map<std::string, std::string> Env() const {
    return {{"ORBLIB_CONFIG_DIR", dir_.File("store")}, {"LC_ALL", "C"}, {"LANG", "C"}, {"MALLOC_ARENA_MAX", "2"}};
  }
  // ambrelle run by sh, so that a limit set with ulimit and a pipeline of
  // generated input apply to it.
  Outcome Shell(const std::string& script) {
    return cli_test::Run("/bin/sh", {"-c", script}, Env(), "", 60000);
  }
  orblib_test::TempDir dir_{"ambrelle-input"};
};

// Lines that are no address are answered without the network.
const char kHugeLine[] = "(echo first; head -c 300000000 /dev/zero | tr '\\0' x; echo; echo last)";

TEST_F(InputCli, AnOverLongLineIsABadSyntaxRowAndCostsNoMoreThanItsLimit) {
  // The shell counts this limit in units of 1024 bytes, so it is about 410 MB. The next test shows
  // that trying to hold the whole 300 MB line does not fit in it.
  const std::string limit = kSanitized ? "" : "ulimit -v 400000; ";
  // The exit code of a pipeline is that of its last command, here ambrelle, which reads standard
  // input as no file is named.
  Outcome o = Shell(limit + kHugeLine + " | exec " + kBinary + " verify --quiet -o " + dir_.File("out.csv"));
  EXPECT_EQ(0, o.exit_code) << o.err;
  auto rows = CsvRows(orblib_test::ReadFile(dir_.File("out.csv")));
  // The bare echo only ends the long line, so there are three lines and no blank one.
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ("first", rows[0][1]);
  EXPECT_EQ("2", rows[1][0]);
  // The row shows only the first 100 characters of the long line.
  EXPECT_EQ(std::string(100, 'x'), rows[1][1]);
  EXPECT_EQ("Bad syntax", rows[1][2]);
  EXPECT_EQ("line too long", rows[1][3]);
  EXPECT_EQ("last", rows[2][1]);
  // Resumed after the too-long row: nothing is checked twice or lost.
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("list.txt"), "first\n" + std::string(3 << 20, 'y') + "\nlast\n"));
  Outcome full = cli_test::Run(kBinary, {"verify", "-o", dir_.File("r.csv"), dir_.File("list.txt")}, Env());
  ASSERT_EQ(0, full.exit_code) << full.err;
  const std::string done = orblib_test::ReadFile(dir_.File("r.csv"));
  // Cuts the result file just before its last row, as if the run had stopped after the too-long
  // line.
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("r.csv"), done.substr(0, done.rfind("3,last"))));
  Outcome resumed = cli_test::Run(kBinary, {"verify", "--resume", "-o", dir_.File("r.csv"), dir_.File("list.txt")}, Env());
  EXPECT_EQ(0, resumed.exit_code) << resumed.err;
  // Equality of the whole file also rules out a second header or a repeated row.
  EXPECT_EQ(done, orblib_test::ReadFile(dir_.File("r.csv")));
}

TEST_F(InputCli, AFailedAllocationEndsWithExitOneAfterTheFinishedRows) {
  if (kSanitized) GTEST_SKIP() << "needs an address-space limit";
  // A limit above the line's size lets the reader try to hold it.
  Outcome o = Shell(std::string("ulimit -v 400000; ") + kHugeLine + " | exec " + kBinary +
                    " verify --quiet --max-line 1000000000");
  EXPECT_EQ(1, o.exit_code) << o.out << o.err;
  // The dash stands for standard input, and the reason is the system's own text for a failed
  // allocation.
  EXPECT_NE(std::string::npos, o.err.find("ambrelle: cannot read -: Cannot allocate memory")) << o.err;
  auto rows = CsvRows(o.out);
  // The line read before the failure must still come out as a row.
  ASSERT_EQ(1u, rows.size()) << o.out;
  EXPECT_EQ("first", rows[0][1]);
}

TEST_F(InputCli, BinarySourcesAndReadErrorsEndWithExitOneAfterTheFinishedRows) {
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("list.txt"), "one\ntwo\n"));
  // /dev/zero opens and gives NUL bytes without end or line feed; /proc/self/mem opens too, but
  // reading it at offset 0 fails. One is refused for its content, the other for a read error.
  for (const char* bad : {"/dev/zero", "/proc/self/mem"}) {
    Outcome o = cli_test::Run(kBinary, {"verify", "--quiet", dir_.File("list.txt"), bad}, Env(), "", 20000);
    // Without a stop on NUL bytes the run on /dev/zero would never end, so the time limit is part
    // of the check.
    EXPECT_FALSE(o.timed_out) << bad;
    EXPECT_EQ(1, o.exit_code) << bad << ": " << o.err;
    EXPECT_NE(std::string::npos, o.err.find(bad)) << o.err;
    auto rows = CsvRows(o.out);
    ASSERT_EQ(2u, rows.size()) << bad << ": " << o.out;
    EXPECT_EQ("two", rows[1][1]);
  }
  Outcome zero = cli_test::Run(kBinary, {"verify", "/dev/zero"}, Env(), "", 20000);
  EXPECT_EQ(1, zero.exit_code);
  EXPECT_NE(std::string::npos, zero.err.find("/dev/zero is not a text file: it holds NUL bytes")) << zero.err;
}

#if AMBRELLE_HAVE_WORLD
// A world of one domain whose mailboxes exist, `latency_ms` before each reply.
class WorldCli : public InputCli {
 protected:
  // The ASSERT is fatal, so when SetUp calls this and the world does not start, the test body is
  // not run.
  void StartWorld(const char* domain, std::vector<std::string> mailboxes, uint32_t latency_ms = 0) {
    mailsim::WorldSpec spec;
    mailsim::DomainSpec d;
    d.name = domain;
    d.behaviour = mailsim::Behaviour::kMailboxes;
    d.mailboxes = std::move(mailboxes);
    d.latency_ms = latency_ms;
    spec.domains.push_back(d);
    std::string error;
    ASSERT_TRUE(world_.Start(spec, mailsim::ServerOptions{}, &error)) << error;
  }
  // GoogleTest calls this even after a failed SetUp, so Stop may meet a world that did not start.
  void TearDown() override { world_.Stop(); }
  // Valid only after StartWorld, since both endpoints come from the running world. There is no
  // space at either end; callers add their own.
  std::string WorldOptions() const {
    return "--dns " + world_.dns_endpoint() + " --smtp-port " + std::to_string(world_.smtp_port());
  }
  mailsim::MailWorld world_;
};

class InputWorld : public WorldCli {
 protected:
  void SetUp() override { StartWorld("good.test", {"alice", "bob"}); }
  // The path goes into the script unquoted, so it must hold no spaces or shell characters.
  Outcome Verify(const std::string& file) {
    return Shell("exec " + kBinary + " verify --quiet " + WorldOptions() + " " + file);
  }
};

// Puts a zero byte after each character, so a becomes 61 00. This is right for ASCII only. The
// optional mark is FF FE.
std::string Utf16Le(const std::string& ascii, bool mark) {
  std::string out = mark ? "\xFF\xFE" : "";
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

TEST_F(InputWorld, SpreadsheetExportsAreCheckedAddressByAddress) {
  struct Export {
    // Also used as the name of the file in the temporary directory.
    const char* name;
    std::string bytes;
  } exports[] = {
      {"utf8-mark", "\xEF\xBB\xBF" "alice@good.test\r\nghost@good.test\r\nbob@good.test\r\n"},
      {"utf16-mark", Utf16Le("alice@good.test\r\nghost@good.test\r\nbob@good.test\r\n", true)},
      {"utf16-no-mark", Utf16Le("alice@good.test\nghost@good.test\nbob@good.test\n", false)},
  };
  for (const Export& e : exports) {
    ASSERT_TRUE(orblib_test::WriteFile(dir_.File(e.name), e.bytes));
    Outcome o = Verify(dir_.File(e.name));
    ASSERT_EQ(0, o.exit_code) << e.name << ": " << o.err;
    auto rows = CsvRows(o.out);
    ASSERT_EQ(3u, rows.size()) << e.name << ": " << o.out;
    // The first address is where a leftover byte-order mark would show.
    EXPECT_EQ("alice@good.test", rows[0][1]) << e.name;
    EXPECT_EQ("Exist", rows[0][2]) << e.name << ": " << rows[0][3];
    // The address ghost is not among the world's mailboxes, so its refusal proves that the second
    // line was really asked for.
    EXPECT_EQ("Not exist (SMTP)", rows[1][2]) << e.name;
    EXPECT_EQ("Exist", rows[2][2]) << e.name;
  }
}

// The exchanger's refusal quotes the address as it was sent: UTF-8 from the
// server, shown once in every format, in every language.
TEST_F(InputWorld, Utf8InServerRepliesIsShownAsItCame) {
  ASSERT_TRUE(orblib_test::WriteFile(dir_.File("list.txt"), "j\xC3\xBCrgen@good.test\n"));
  for (const char* options : {"--format csv", "--format jsonl --log", "--format table --log",
                              "--format jsonl --log --lang German", "--format csv --lang Russian"}) {
    Outcome o = Shell("exec " + kBinary + " verify --quiet " + WorldOptions() + " " + options + " " +
                      dir_.File("list.txt"));
    ASSERT_EQ(0, o.exit_code) << options << ": " << o.err;
    EXPECT_NE(std::string::npos, o.out.find("<j\xC3\xBCrgen@good.test>: Recipient address rejected")) << o.out;
    // Taking UTF-8 for Latin-1 and encoding it again turns C3 BC into C3 83 C2 BC, so C3 83 is the
    // trace of a double encoding.
    EXPECT_EQ(std::string::npos, o.out.find("\xC3\x83")) << options << ": " << o.out;  // "Ã": encoded twice
  }
}

// A slow domain, so that the checks of a run overlap.
class ManyChecksWorld : public WorldCli {
 protected:
  void SetUp() override {
    std::vector<std::string> mailboxes;
    std::string list;
    for (int i = 0; i < 300; ++i) {
      // Only even numbers get a mailbox, so half of the 300 addresses exist and a row mixed up
      // with its neighbour gives the wrong verdict.
      if (i % 2 == 0) mailboxes.push_back("u" + std::to_string(i));
      list += "u" + std::to_string(i) + "@slow.test\n";
    }
    ASSERT_TRUE(orblib_test::WriteFile(dir_.File("list.txt"), list));
    StartWorld("slow.test", mailboxes, 40);
  }
  // The limit is set in the shell that then becomes ambrelle, so the program inherits it. There is
  // no --quiet, as the tests look for a notice on standard error.
  Outcome VerifyUnder(const std::string& ulimit) {
    // Every check at once, as many as the open files allow: no limit per exchanger.
    return Shell(ulimit + "; exec " + kBinary + " verify --no-group --per-exchanger 0 --threads 1000 " + WorldOptions() + " " +
                 dir_.File("list.txt"));
  }
  void ExpectEveryRowAnswered(const Outcome& o) {
    auto rows = CsvRows(o.out);
    ASSERT_EQ(300u, rows.size()) << o.err;
    for (size_t i = 0; i < rows.size(); ++i) {
      // Relies on rows coming in input order, so that row i belongs to address u followed by i.
      EXPECT_EQ(i % 2 == 0 ? "Exist" : "Not exist (SMTP)", rows[i][2]) << rows[i][1] << ": " << rows[i][3];
    }
  }
};

TEST_F(ManyChecksWorld, ALowSoftLimitOfOpenFilesIsRaised) {
  // A process may raise its soft limit up to the hard one without privileges, so the program can
  // make room itself and has nothing to report.
  Outcome o = VerifyUnder("ulimit -S -n 64");  // the hard limit stays as it is
  ASSERT_EQ(0, o.exit_code) << o.err;
  EXPECT_EQ(std::string::npos, o.err.find("need more open files")) << o.err;
  ExpectEveryRowAnswered(o);
}

TEST_F(ManyChecksWorld, ChecksThatDoNotFitTheLimitRunFewerAtOnceAndSaySo) {
  // Without -S or -H the shell sets both limits, so an ordinary user's process cannot raise the
  // soft one again.
  Outcome o = VerifyUnder("ulimit -n 128");  // soft and hard
  // Running fewer checks at once is a notice, not a failure: the exit code stays 0 and all 300
  // rows are still due.
  ASSERT_EQ(0, o.exit_code) << o.err;
  EXPECT_NE(std::string::npos,
            o.err.find("1000 checks at once need more open files than the limit of 128 allows: running 47 at once"))
      << o.err;
  ExpectEveryRowAnswered(o);
}
#endif

}  // namespace
