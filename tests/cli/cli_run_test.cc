// ambrelle as a user runs it: the built binary in a child process, with its
// own settings store, against a simulated mail world on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/csv_rows.h"
#include "cli/output.h"
#include "orblib/settings.h"
#include "tests/cli/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"
#if AMBRELLE_HAVE_WORLD
#include "sim/world/mail_world.h"
#endif

namespace {

using cli_test::Outcome;

// AMBRELLE_BINARY has to come from the build as something a std::string can be made from, since it
// is the path of the program that Run starts.
const std::string kBinary = AMBRELLE_BINARY;

using orblib_test::ReadFile;

// getline ends a line at "\n" and adds nothing after a final one, so "a\n" and "a" both give one
// line and "" gives none. A size of 1 on stderr therefore means exactly one line of message. Blank
// lines in the middle are kept, and a CR would stay on its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

using cli_test::CsvRows;

// gtest builds a new fixture object for each test, so no test starts with another's settings or
// files. Within one test the two directories live on between calls of Run: what one child saves
// with `config set`, the next child reads.
class CliTest : public testing::Test {
 protected:
  // The store is pointed at home_, away from the settings of whoever runs the tests. The C locale
  // keeps system error texts such as "Is a directory" in the English that the tests search for.
  std::map<std::string, std::string> Env() const {
    return {{"ORBLIB_CONFIG_DIR", home_.path().string()}, {"LC_ALL", "C"}, {"LANG", "C"}};
  }
  // This name hides cli_test::Run inside the fixture, so the call below must be qualified. Tests
  // that need another environment, such as the update-dns one, call cli_test::Run directly.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    return cli_test::Run(kBinary, args, Env(), input);
  }
  // The settings directory is kept apart from files_, so lists and result files written by a test
  // cannot mix with the store.
  orblib_test::TempDir home_{"ambrelle-home"};
  orblib_test::TempDir files_{"ambrelle-files"};
};

TEST_F(CliTest, HelpEverywhereAndUsageErrors) {
  // The first element names its type because nothing can be deduced from a bare inner brace list;
  // the later ones then convert to the same vector type.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--help"}, {"verify", "--help"}, {"check", "--help"}, {"config", "--help"},
        {"config", "set", "--help"}, {"update-dns", "--help"}, {"demo", "--help"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.exit_code, 0) << args.back();
    EXPECT_NE(o.out.find("Usage"), std::string::npos) << args[0];
    // Every option described, the help flags too (--help-all had no text).
    EXPECT_NE(o.out.find("-h,--help                   Print this help and exit."), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("--help-all                  Print this help and that of every command"), std::string::npos)
        << o.out;
  }
  // The exit codes are part of the main help. 130 is the shell's convention for a process ended by
  // SIGINT, 128 + 2, and the Ctrl-C tests below expect the same number.
  EXPECT_NE(Run({"--help"}).out.find("130 interrupted"), std::string::npos);
  // The rule for all of these: exit code 2 and a single line on stderr. They cover no command at
  // all, unknown commands and options, missing arguments, values out of range, and settings that
  // --set does not take, the password among them.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, {"frobnicate"}, {"verify", "--bogus"}, {"verify", "--threads", "0"},
        {"verify", "--format", "xml"}, {"verify", "--resume"}, {"config", "frob"}, {"config", "get"},
        {"verify", "--set", "NoSuchSetting=1"}, {"verify", "--set", "Threads"},
        {"verify", "--set", "Timeout=abc"}, {"verify", "--set", "Socks5Password=x"},
        {"check"}, {"verify", "--dns", "127.0.0.1:99999"}, {"verify", "--dns", "127.0.0.1,x:0"}}) {
    Outcome o = Run(args);
    // The first case has no arguments, and back() on an empty vector is undefined, hence the test
    // for empty before it is used in the message.
    EXPECT_EQ(o.exit_code, 2) << (args.empty() ? "" : args.back());
    EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
    // "ambrelle: " is 10 characters long, so the comparison covers the prefix and nothing of the
    // text after it.
    EXPECT_EQ(o.err.substr(0, 10), "ambrelle: ");
  }
}

TEST_F(CliTest, VersionAndTheClosestCommandToAMistypedOne) {
  Outcome v = Run({"--version"});
  EXPECT_EQ(v.exit_code, 0);
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(v.out.rfind("ambrelle ", 0), 0u) << v.out;
  EXPECT_EQ(Lines(v.out).size(), 1u);
  // `said` is a part of the single stderr line, not the whole of it, so the wording around it may
  // change without breaking the test.
  struct Case {
    std::vector<std::string> args;
    const char* said;
  };
  // The slips differ in kind: a dropped letter, two letters swapped, "_" for "-", and mistakes in
  // the second word after `config` and `lists`. In the `--lang English chekc` case the option and
  // its value must be passed over to find the command. "xyzzy" resembles nothing, so the full list
  // of commands is expected instead of a guess.
  for (const Case& c : {Case{{"verfy", "list.txt"}, "unknown command \"verfy\"; did you mean \"verify\"?"},
                        Case{{"--lang", "English", "chekc"}, "did you mean \"check\"?"},
                        Case{{"update_dns"}, "did you mean \"update-dns\"?"},
                        Case{{"config", "rest"}, "did you mean \"reset\"?"},
                        Case{{"la"}, "did you mean \"lang\"?"},
                        Case{{"lists", "updte", "dir"}, "did you mean \"update\"?"},
                        Case{{"xyzzy"}, "(commands: verify, check, config, update-dns, demo, lang, lists"}}) {
    Outcome o = Run(c.args);
    EXPECT_EQ(o.exit_code, 2) << c.args[0];
    EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find(c.said), std::string::npos) << o.err;
  }
  // A file name after the command is not taken for a command.
  EXPECT_EQ(Run({"verify", "--quiet", "-"}, "not an address\n").exit_code, 0);
}

// Exit code 1 stands for a file that cannot be read or written, 2 for a command line that is
// refused. The first three runs expect 1, and the runs where -o names an input expect 2.
TEST_F(CliTest, MissingAndUnreadableInputFiles) {
  std::string missing = files_.File("nope.txt");
  Outcome o = Run({"verify", missing});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_EQ(Lines(o.err).size(), 1u);
  EXPECT_NE(o.err.find("nope.txt"), std::string::npos);
  EXPECT_EQ(o.out, "");
  // On Linux a directory can be opened for reading and fails only at the first read, so this is a
  // different failure from a missing file and needs its own case.
  o = Run({"verify", files_.path().string()});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("Is a directory"), std::string::npos);
  o = Run({"verify", "-o", files_.File("no/such/dir/out.csv")}, "a@b.c\n");
  EXPECT_EQ(o.exit_code, 1);

  // -o naming an input file (by its name, through a link, or with a second
  // file before it) is refused before anything is opened: the list survives.
  std::string list = files_.File("list.txt");
  std::string other = files_.File("other.txt");
  std::string link = files_.File("link.txt");
  orblib_test::WriteFile(list, "bad line\n");
  orblib_test::WriteFile(other, "other line\n");
  // The link has another name but leads to the same file, so comparing path strings would not be
  // enough to pass the second case below.
  std::filesystem::create_symlink(list, link);
  // In the second case the clash is with the last of two inputs, so a check of the first input
  // alone would miss it. The third adds --resume, where the output file is expected to exist
  // already.
  for (std::vector<std::string> args : {std::vector<std::string>{"verify", list, "-o", list},
                                        {"verify", other, list, "-o", link},
                                        {"verify", "--resume", list, "-o", list}}) {
    o = Run(args);
    EXPECT_EQ(o.exit_code, 2) << args.back();
    EXPECT_EQ(Lines(o.err).size(), 1u) << o.err;
    EXPECT_NE(o.err.find("input file"), std::string::npos) << o.err;
    // Opening the list for writing would normally cut it to nothing, so the content is compared
    // after each run and not just the exit code.
    EXPECT_EQ(orblib_test::ReadFile(list), "bad line\n");
  }
  o = Run({"verify", "--quiet", other, "-o", files_.File("out.csv")});  // a different file is fine
  EXPECT_EQ(o.exit_code, 0) << o.err;
}

TEST_F(CliTest, ParseResultsFromStandardInputWithCrLf) {
  // Bad lines need no network; the good one would be checked, so it is left
  // out here (see the world tests).
  Outcome o = Run({"verify", "--quiet"}, "ab\r\nheidi at example.test\r\n\r\n<>@x.com\n");
  // A fatal check, because the rows are indexed below and would not be there after a failed run.
  ASSERT_EQ(o.exit_code, 0) << o.err;
  std::vector<std::string> lines = Lines(o.out);
  // The blank line 3 is passed over without a row.
  ASSERT_EQ(lines.size(), 4u) << o.out;
  // The column order matters to the tests below, which index rows by number: 0 is line, 1 address,
  // 2 result, 3 comment, 9 reason and 10 catch_all. A new column put anywhere but at the end
  // shifts those indexes.
  EXPECT_EQ(lines[0], "line,address,result,comment,disposable,role,free,suggestion,code,reason,catch_all");
  // The comment field is quoted here because it holds a comma; the one in the next row has none
  // and stands bare. The empty suggestion shows as two commas in a row.
  EXPECT_EQ(lines[1],
            "1,ab,Bad syntax,\"Line 1. Parse error. Bad e-mail syntax, see help for more info.\",false,false,false,,"
            "bad_syntax,syntax,false");
  EXPECT_EQ(lines[2], "2,heidi at example.test,Bad syntax,Line 2. Parse error. Symbol '@' not found.,false,false,false,,"
            "bad_syntax,syntax,false");
  // The row is numbered 4 although it is the third one written: numbers count input lines, the
  // blank one included. The 19 characters compared stop inside "Bad syntax", so the comment text
  // is left open.
  EXPECT_EQ(lines[3].substr(0, 19), "4,<>@x.com,Bad synt");
  EXPECT_EQ(o.err, "");  // not a terminal: no progress line

  // No field of this line is a valid address, so the whole line, without its CR LF, is reported as
  // the address. In JSON the result is the fixed name "bad_syntax" where CSV has the text "Bad
  // syntax", and the line number and catch_all are real numbers and booleans.
  o = Run({"verify", "--csv", "--format", "jsonl", "--quiet"}, "name,ab@,x\r\n");
  ASSERT_EQ(o.exit_code, 0);
  // at(0) throws when there is no output, which gtest reports as a failure, where [0] on an empty
  // vector would be undefined.
  nlohmann::json j = nlohmann::json::parse(Lines(o.out).at(0));
  EXPECT_EQ(j["line"], 1);
  EXPECT_EQ(j["address"], "name,ab@,x");
  EXPECT_EQ(j["result"], "bad_syntax");
  EXPECT_EQ(j["reason"], "syntax");
  EXPECT_EQ(j["catch_all"], false);
}

TEST_F(CliTest, ConfigShowGetSetReset) {
  Outcome o = Run({"config", "show"});
  ASSERT_EQ(o.exit_code, 0);
  // The count of 10 is the default, as the home directory is new and nothing has been saved yet.
  // The reset at the end must bring it back.
  EXPECT_NE(o.out.find("Threads = 10\n"), std::string::npos);
  EXPECT_NE(o.out.find("Socks5Password = (not set)\n"), std::string::npos);
  EXPECT_EQ(Lines(o.out).size(), 28u);  // 27 stored settings and CmdDivider
  EXPECT_EQ(Run({"config"}).out, o.out);  // `config` alone shows them too

  EXPECT_EQ(Run({"config", "set", "Threads", "7"}).exit_code, 0);
  // The name was saved as "Threads" and is asked for as "threads", so names are matched without
  // regard to case.
  EXPECT_EQ(Run({"config", "get", "threads"}).out, "7\n");
  EXPECT_EQ(Run({"config", "set", "YourDomain", "mail.example.org"}).exit_code, 0);
  EXPECT_EQ(Run({"config", "get", "YourDomain"}).out, "mail.example.org\n");
  // The refused word must leave the saved 7 in place; that is checked after the loop, when the
  // other bad values have been tried too.
  EXPECT_EQ(Run({"config", "set", "Threads", "seven"}).exit_code, 2);
  // Numbers that would make every run fail or run nothing are refused, in
  // `config set` and in --set alike; the saved value stays.
  for (std::vector<std::string> bad : {std::vector<std::string>{"Timeout", "-5"}, {"Threads", "0"},
                                       {"MultipleEmails", "0"}, {"MultipleEmails", "102"},
                                       {"Socks5Port", "65536"}}) {
    // `config set` takes the name and value as two arguments, while --set takes them joined by
    // "=". Both ways must apply the same limits, so each pair is sent through both.
    Outcome refused = Run({"config", "set", bad[0], bad[1]});
    EXPECT_EQ(refused.exit_code, 2) << bad[0] << " " << bad[1];
    EXPECT_NE(refused.err.find("bad value \"" + bad[1] + "\""), std::string::npos) << refused.err;
    EXPECT_EQ(Run({"verify", "--set", bad[0] + "=" + bad[1]}, "x\n").exit_code, 2) << bad[0];
  }
  EXPECT_EQ(Run({"config", "get", "Threads"}).out, "7\n");
  EXPECT_EQ(Run({"config", "set", "Timeout", "0"}).exit_code, 0);  // 0: no limit
  // 65535 is the highest port number, and 65536 in the list above is one past it, so the two
  // together fix the upper edge.
  EXPECT_EQ(Run({"config", "set", "Socks5Port", "65535"}).exit_code, 0);
  EXPECT_EQ(Run({"config", "set", "Threads"}).exit_code, 2);
  // A value too long for the setting has to be refused with an error, not shortened and saved.
  EXPECT_EQ(Run({"config", "set", "YourDomain", std::string(400, 'x')}).exit_code, 2);
  Outcome unknown = Run({"config", "get", "Nope"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("unknown setting \"Nope\""), std::string::npos);
  // CmdDivider appears in `config show` but is not one of the stored settings, so setting it is a
  // usage error.
  EXPECT_EQ(Run({"config", "set", "CmdDivider", ":"}).exit_code, 2);
  // The password never on the command line; without a terminal it can't be read.
  EXPECT_EQ(Run({"config", "set", "Socks5Password", "hunter2"}).exit_code, 2);
  // The exit codes tell the two cases apart: 2 for a password given as an argument, 1 when the
  // prompt has no terminal to read from.
  EXPECT_EQ(Run({"config", "set", "Socks5Password"}).exit_code, 1);

  EXPECT_EQ(Run({"config", "reset"}).exit_code, 0);
  EXPECT_EQ(Run({"config", "get", "Threads"}).out, "10\n");
  // The default is empty, so `get` prints just the newline.
  EXPECT_EQ(Run({"config", "get", "YourDomain"}).out, "\n");
}

// The languages with tables, and --lang before or after the command: the
// host's texts and the library's (result names, comments) come in that
// language, converted from the table's code page to UTF-8.
TEST_F(CliTest, LanguagesListedAndChosenForARun) {
  Outcome list = Run({"lang", "list"});
  EXPECT_EQ(list.exit_code, 0);
  EXPECT_EQ(list.out, "English\nGerman\nRussian\n");
  EXPECT_EQ(Run({"lang"}).out, list.out);  // `lang` alone lists them too

  // The option stands before the command here and after it in the Russian run, and both places
  // must work.
  Outcome german = Run({"--lang", "German", "verify", "--help"});
  EXPECT_EQ(german.exit_code, 0);
  // These bytes are U+201E, a hyphen and U+201C in UTF-8, the German quotation marks around "-".
  // In a single-byte code page each mark would be one byte, so the search fails if the conversion
  // is left out.
  EXPECT_NE(german.out.find("\xE2\x80\x9E-\xE2\x80\x9C"), std::string::npos) << german.out;

  Outcome russian = Run({"verify", "--quiet", "--format", "jsonl", "--lang=russian"}, "bad\n");
  EXPECT_EQ(russian.exit_code, 0);
  // "Неверный синтаксис" (Bad syntax) in UTF-8, not in Windows-1251.
  EXPECT_NE(russian.out.find("\xD0\x9D\xD0\xB5\xD0\xB2\xD0\xB5\xD1\x80"), std::string::npos)
      << russian.out;

  // An unknown language is a usage error even for `lang list`, and the message has to repeat the
  // name that was given.
  Outcome unknown = Run({"--lang", "Klingon", "lang", "list"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("Klingon"), std::string::npos);
}

TEST_F(CliTest, ThePasswordIsNeverShown) {
  // Store one the way the library does, then look at every way to read it.
  setenv("ORBLIB_CONFIG_DIR", home_.path().c_str(), 1);
  // Here the library runs inside the test process, not in the child, so Env() does not reach it.
  // The variable is set in this process first, so that SaveConfig writes to the store the child
  // reads.
  CM_settings s;
  std::snprintf(s.Socks5Password, sizeof(s.Socks5Password), "%s", "hunter2-secret");
  s.SaveConfig();
  Outcome show = Run({"config", "show"});
  // The search is for the first part of the password only, so output that shows a shortened form
  // of it fails as well.
  EXPECT_EQ(show.out.find("hunter2"), std::string::npos);
  EXPECT_NE(show.out.find("Socks5Password = (set)"), std::string::npos);
  Outcome get = Run({"config", "get", "Socks5Password"});
  EXPECT_EQ(get.out, "(set)\n");
}

TEST_F(CliTest, UpdateDnsTakesTheSystemServers) {
  std::string resolv = files_.File("resolv.conf");
  // The stream is a temporary: it is flushed and closed at the end of the statement, so the file
  // is complete before the child starts. The same form is used for the lists further down.
  std::ofstream(resolv) << "# test\nnameserver 192.0.2.53\nnameserver 192.0.2.54\n";
  // Env() returns a copy, so the entries added here affect only the runs that are given `env`.
  auto env = Env();
  env["ORBLIB_RESOLV_CONF"] = resolv;
  // No file of that name is made, which leaves resolv.conf as the source of servers for this run.
  env["ORBLIB_RESOLV_UPSTREAM"] = files_.File("none");
  Outcome o = cli_test::Run(kBinary, {"update-dns"}, env);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.out.find("192.0.2.53, 192.0.2.54"), std::string::npos) << o.out;
  // The value is read back by a second process without the extra variables, which proves the
  // servers were saved and not just printed.
  EXPECT_EQ(Run({"config", "get", "PrimaryDNS"}).out, "192.0.2.53\n");
  EXPECT_EQ(Run({"config", "get", "SecondaryDNS"}).out, "192.0.2.54\n");
  // With SetDns the servers stay.
  ASSERT_EQ(Run({"config", "set", "SetDns", "1"}).exit_code, 0);
  std::ofstream(resolv) << "nameserver 198.51.100.1\n";
  EXPECT_EQ(cli_test::Run(kBinary, {"update-dns"}, env).exit_code, 0);
  EXPECT_EQ(Run({"config", "get", "PrimaryDNS"}).out, "192.0.2.53\n");
}

#if AMBRELLE_HAVE_WORLD

// Builds a spec with the common fields; callers that need more, such as the greylist time or a
// fixed reply, set them on the returned copy before adding it to the world.
mailsim::DomainSpec Domain(const char* name, mailsim::Behaviour b, std::vector<std::string> boxes = {},
                           uint32_t latency_ms = 0) {
  mailsim::DomainSpec d;
  d.name = name;
  d.behaviour = b;
  d.mailboxes = std::move(boxes);
  d.latency_ms = latency_ms;
  return d;
}

// Starts a world for each test and stops it afterwards, on top of the private settings store of
// CliTest. Tests measure traffic as the difference between two readings of counters(), because the
// counts go on growing over all the runs made within one test.
class WorldTest : public CliTest {
 protected:
  void SetUp() override {
    mailsim::WorldSpec spec;
    spec.domains.push_back(Domain("good.test", mailsim::Behaviour::kMailboxes, {"alice", "bob", "carol", "dan", "eve"}));
    spec.domains.push_back(Domain("all.test", mailsim::Behaviour::kCatchAll));
    spec.domains.push_back(Domain("full.test", mailsim::Behaviour::kFullMailbox, {"fred"}));
    std::vector<std::string> slow_boxes;
    // The mailboxes are u0 to u39, the same names SlowList makes. A list longer than 40 would name
    // boxes that don't exist, and the tests that expect "Exist" in each row would fail.
    for (int i = 0; i < 40; ++i) slow_boxes.push_back("u" + std::to_string(i));
    // The 40 ms of latency make a run last long enough for a signal to arrive while checks are
    // still open.
    spec.domains.push_back(Domain("slow.test", mailsim::Behaviour::kMailboxes, slow_boxes, 40));
    spec.domains.push_back(Domain("silent.test", mailsim::Behaviour::kSilent));
    std::string error;
    // A fatal failure in SetUp makes gtest skip the test body but not TearDown, so Stop is called
    // even when the world did not start.
    ASSERT_TRUE(world_.Start(spec, mailsim::ServerOptions{}, &error)) << error;
  }
  void TearDown() override { world_.Stop(); }

  // The endpoint and port belong to the running world, so this is of use only after Start. It
  // includes --quiet, and tests that look for warnings or the summary on stderr therefore build
  // their arguments by hand.
  std::vector<std::string> WorldArgs() const {
    return {"--dns", world_.dns_endpoint(), "--smtp-port", std::to_string(world_.smtp_port()), "--quiet"};
  }
  // The extra arguments go last, so they can end with the input file as well as hold options.
  std::vector<std::string> Verify(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"verify"};
    std::vector<std::string> w = WorldArgs();
    args.insert(args.end(), w.begin(), w.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  mailsim::MailWorld world_;
};

TEST_F(WorldTest, VerdictsInInputOrderWithAndWithoutGroups) {
  // The lines cover each behaviour once or more. The display name of the first is dropped from its
  // row, "GOOD.test" must reach the same domain as "good.test" yet be reported as written, and
  // nowhere.test is not in the world, so it fails at DNS.
  const std::string input =
      "Alice <alice@good.test>\r\n"
      "nobody@good.test\r\n"
      "not an address\r\n"
      "bob@good.test\r\n"
      "anyone@all.test\r\n"
      "fred@full.test\r\n"
      "ghost@nowhere.test\r\n"
      "carol@GOOD.test\r\n";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"alice@good.test", "Exist"},         {"nobody@good.test", "Not exist (SMTP)"},
      {"not an address", "Bad syntax"},     {"bob@good.test", "Exist"},
      {"anyone@all.test", "Exist"},         {"fred@full.test", "Unknown"},
      {"ghost@nowhere.test", "Not exist (DNS)"}, {"carol@GOOD.test", "Exist"}};
  uint64_t sessions_before = world_.counters().sessions;
  uint64_t sessions_grouped = 0, sessions_alone = 0;
  // Grouping may change how the servers are asked but not the answers, so both runs are held to
  // the same expected rows in the same order.
  for (const char* grouping : {"--group", "--no-group"}) {
    Outcome o = Run(Verify({grouping, "--threads", "3"}), input);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // CsvRows leaves the header out: the eight input lines must give eight rows, and row i belongs
    // to input line i + 1.
    auto rows = CsvRows(o.out);
    ASSERT_EQ(rows.size(), expected.size()) << o.out;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][0], std::to_string(i + 1));
      EXPECT_EQ(rows[i][1], expected[i].first);
      EXPECT_EQ(rows[i][2], expected[i].second) << grouping << " " << rows[i][1] << ": " << rows[i][3];
    }
    // The counter runs on across both runs, so each run's share is the reading now minus the
    // reading taken before it started.
    uint64_t now = world_.counters().sessions;
    (std::string(grouping) == "--group" ? sessions_grouped : sessions_alone) = now - sessions_before;
    sessions_before = now;
  }
  // The four good.test addresses share sessions only when grouped.
  EXPECT_LT(sessions_grouped, sessions_alone);
  // No message is ever sent.
  EXPECT_EQ(world_.counters().command(mailsim::Verb::kData), 0u);
}

TEST_F(WorldTest, JsonLinesWithLogAndCheck) {
  // With --log each JSON object carries the SMTP dialogue in "log"; finding RCPT TO there shows
  // that the mailbox itself was asked about.
  Outcome o = Run(Verify({"--format", "jsonl", "--log"}), "alice@good.test\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  nlohmann::json j = nlohmann::json::parse(Lines(o.out).at(0));
  EXPECT_EQ(j["result"], "exist");
  EXPECT_NE(j["log"].get<std::string>().find("RCPT TO"), std::string::npos) << j.dump();

  // CSV lines with CR LF ends: the address field is taken whole, without the CR.
  o = Run(Verify({"--csv"}), "Alice,alice@good.test,home\r\nNobody,\"nobody@good.test\"\r\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  auto csv_rows = CsvRows(o.out);
  ASSERT_EQ(csv_rows.size(), 2u);
  EXPECT_EQ(csv_rows[0][1], "alice@good.test");
  EXPECT_EQ(csv_rows[0][2], "Exist");
  EXPECT_EQ(csv_rows[1][1], "nobody@good.test");
  EXPECT_EQ(csv_rows[1][2], "Not exist (SMTP)");

  // `check` takes the addresses as arguments instead of a list, and here the world's options
  // follow them.
  std::vector<std::string> args = {"check", "alice@good.test", "nobody@good.test"};
  std::vector<std::string> w = WorldArgs();
  args.insert(args.end(), w.begin(), w.end());
  o = Run(args);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  // The search is case-sensitive, so the "exist" in "Not exist (SMTP)" cannot satisfy it; a
  // separate positive verdict has to be there.
  EXPECT_NE(o.out.find("Exist"), std::string::npos);
  EXPECT_NE(o.out.find("Not exist (SMTP)"), std::string::npos);
  EXPECT_NE(o.out.find("| "), std::string::npos);  // the logs
}

TEST_F(CliTest, ManyDomainsInterleavedInGroups) {
  // Ten domains, their addresses interleaved, every fifth one unknown: each
  // verdict must land on its own line whatever group it was asked in.
  mailsim::WorldSpec spec;
  for (int d = 0; d < 10; ++d) {
    std::vector<std::string> boxes;
    for (int i = 0; i < 30; ++i) boxes.push_back("m" + std::to_string(i));
    spec.domains.push_back(Domain(("d" + std::to_string(d) + ".test").c_str(), mailsim::Behaviour::kMailboxes, boxes));
  }
  // This test takes CliTest and a world of its own, because it needs ten domains of 30 mailboxes
  // that the shared world does not have.
  mailsim::MailWorld world;
  std::string error;
  ASSERT_TRUE(world.Start(spec, mailsim::ServerOptions{}, &error)) << error;
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 300; ++i) {
    bool known = i % 5 != 0;
    std::string local = known ? "m" + std::to_string(i / 10) : "x" + std::to_string(i);
    input += local + "@d" + std::to_string(i % 10) + ".test\n";
    expected.push_back(known ? "Exist" : "Not exist (SMTP)");
  }
  // Each domain has 30 addresses, and 30 = 4 * 7 + 2, so full groups of seven cannot cover a
  // domain and a short one is needed. Four threads let groups finish out of order, which the row
  // checks below would reveal.
  Outcome o = Run({"verify", "--dns", world.dns_endpoint(), "--smtp-port", std::to_string(world.smtp_port()),
                   "--quiet", "--group", "--group-size", "7", "--threads", "4"},
                  input);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  auto rows = CsvRows(o.out);
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][2], expected[i]) << rows[i][1] << ": " << rows[i][3];
    EXPECT_EQ(rows[i][9], expected[i] == "Exist" ? "mailbox_exists" : "mailbox_missing") << rows[i][1];
    EXPECT_EQ(rows[i][10], "false");
  }
  // One catch-all probe per domain with an accepted address (d0 and d5 have
  // none), and a few more where two groups of a domain asked at once before
  // the first answer was kept.
  EXPECT_GE(world.counters().command(mailsim::Verb::kRcpt), 308u);
  // 300 listed addresses and 8 probes make the 308 above; the upper limit allows 20 repeated
  // probes on top.
  EXPECT_LE(world.counters().command(mailsim::Verb::kRcpt), 328u);
  // 300u / 7 is 42 in whole numbers, so the limit is 62 sessions. One session per address would
  // make 300 and fail by far.
  EXPECT_LE(world.counters().sessions, 300u / 7 + 20);
  world.Stop();
}

TEST_F(CliTest, TemporaryAnswersAreAskedAgainAndEveryRowHasItsReason) {
  mailsim::WorldSpec spec;
  // One greylisted mailbox per run: the world remembers first attempts.
  mailsim::DomainSpec grey = Domain("grey.test", mailsim::Behaviour::kGreylist, {"gina", "gino"});
  grey.greylist_retry_after_ms = 400;  // a window shorter than --retry-after 1
  spec.domains.push_back(grey);
  // The mailbox is in the list, but the reply to RCPT is a 550 that complains of the client's
  // HELO. The verdict must come from the text and be "unknown" with "sender_blocked", not "the
  // mailbox is missing".
  mailsim::DomainSpec policy = Domain("policy.test", mailsim::Behaviour::kMailboxes, {"pat"});
  policy.rcpt_reply = "550 5.7.1 <pat@policy.test>: Helo command rejected: Host not found";
  spec.domains.push_back(policy);
  // 552 is a permanent code as well, yet a full mailbox is no proof of a missing one, so the row
  // has to say "unknown" with "mailbox_full".
  mailsim::DomainSpec full = Domain("full.test", mailsim::Behaviour::kFullMailbox, {"fred"});
  full.full_reply = "552 5.2.2 <fred@full.test>: Recipient address rejected: Mailbox full";
  spec.domains.push_back(full);
  spec.domains.push_back(Domain("all.test", mailsim::Behaviour::kCatchAll));
  mailsim::MailWorld world;
  std::string error;
  ASSERT_TRUE(world.Start(spec, mailsim::ServerOptions{}, &error)) << error;
  struct Row {
    const char* result;
    const char* reason;
  };
  for (const char* retries : {"1", "0"}) {
    SCOPED_TRACE(std::string("--retries ") + retries);
    const bool retried = std::string(retries) == "1";
    // gino is used up by the first run and gina is still new to the server in the second. With one
    // name for both, the second run would come after the grey window and be accepted at once.
    const std::string input = std::string(retried ? "gino" : "gina") +
                              "@grey.test\npat@policy.test\nfred@full.test\nanyone@all.test\n";
    Outcome o = Run({"verify", "--dns", world.dns_endpoint(), "--smtp-port", std::to_string(world.smtp_port()),
                     "--quiet", "--format", "jsonl", "--log", "--retry-after", "1", "--retries", retries},
                    input);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<std::string> lines = Lines(o.out);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    // With one retry the first row turns from "unknown" to "exist"; the other three have to be the
    // same whatever --retries says.
    const Row expected[] = {{retried ? "exist" : "unknown", retried ? "mailbox_exists" : "greylisted"},
                            {"unknown", "sender_blocked"},
                            {"unknown", "mailbox_full"},
                            {"exist", "catch_all"}};
    for (size_t i = 0; i < lines.size(); ++i) {
      nlohmann::json j = nlohmann::json::parse(lines[i]);
      EXPECT_EQ(j["result"], expected[i].result) << lines[i];
      EXPECT_EQ(j["reason"], expected[i].reason) << lines[i];
    }
    // This is the first row in either run, so with one retry it holds gino's result in spite of
    // the variable's name.
    nlohmann::json gina = nlohmann::json::parse(lines[0]);
    const std::string log = gina["log"];
    EXPECT_NE(log.find("450 4.2.0"), std::string::npos) << log;  // the first attempt stays in the log
    // The dashes part one attempt from the next, so they must be there exactly when a retry was
    // made.
    EXPECT_EQ(log.find("------") != std::string::npos, retried) << log;
    // The code is that of the last attempt: 250 once the retry is accepted, 450 when the first
    // refusal stands.
    EXPECT_EQ(gina["reply_code"], retried ? 250 : 450);
    EXPECT_EQ(nlohmann::json::parse(lines[3])["catch_all"], true);
    EXPECT_EQ(nlohmann::json::parse(lines[1])["enhanced_code"], "5.7.1");
  }
  world.Stop();
}

// Makes u0 to u(n-1) at slow.test, one per line, so line i + 1 holds address u<i>. The resume test
// relies on that when it checks the rows.
std::string SlowList(int n) {
  std::string input;
  for (int i = 0; i < n; ++i) input += "u" + std::to_string(i) + "@slow.test\n";
  return input;
}

// Waits until `path` holds at least `rows` complete rows (after the header).
bool WaitForRows(const std::string& path, size_t rows, int timeout_ms) {
  // The steady clock is not moved by changes to the system time, so the wait cannot end early or
  // hang because of one.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(path);
    size_t complete = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // The header ends with a newline too, hence the one added: four rows need five newlines. A row
    // still being written has no newline and is not counted.
    if (complete >= rows + 1) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(WorldTest, ResumeAfterAKillLosesAndRepeatsNothing) {
  const int kLines = 24;
  std::string list = files_.File("list.txt");
  std::ofstream(list) << SlowList(kLines);
  std::string out = files_.File("out.csv");
  uint64_t rcpt_before = world_.counters().command(mailsim::Verb::kRcpt);
  {
    // Without groups and with two threads at most two addresses are in flight at a time, which the
    // RCPT limit at the end relies on.
    cli_test::Child child(kBinary, Verify({"--no-group", "--threads", "2", "-o", out, list}), Env(), "");
    // Four of 24 rows are enough to have something to resume from while leaving most of the list
    // undone when the kill comes.
    ASSERT_TRUE(WaitForRows(out, 4, 20000));
    // SIGKILL cannot be caught, so the program has no chance to flush or tidy up; what is on disk
    // now is all the next run has.
    child.Signal(SIGKILL);
    Outcome killed = child.Wait(10000);
    EXPECT_EQ(killed.signal, SIGKILL);
  }
  // As if the kill had come inside a write: a torn row at the end.
  std::ofstream(out, std::ios::app) << "99,u99@slow.te";
  // The torn line counts as a row for CsvRows, so it is taken off again. What remains must be at
  // least the four rows waited for.
  size_t done_before = CsvRows(ReadFile(out)).size() - 1;

  Outcome o = Run(Verify({"--no-group", "--threads", "2", "-o", out, "--resume", list}));
  ASSERT_EQ(o.exit_code, 0) << o.err;
  auto rows = CsvRows(ReadFile(out));
  // Exactly 24 rows: the torn row 99 has to be gone, and nothing may be there twice.
  ASSERT_EQ(rows.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    EXPECT_EQ(rows[static_cast<size_t>(i)][0], std::to_string(i + 1));
    EXPECT_EQ(rows[static_cast<size_t>(i)][1], "u" + std::to_string(i) + "@slow.test");
    EXPECT_EQ(rows[static_cast<size_t>(i)][2], "Exist");
  }
  // What was written was not asked again: at most the two checks in flight
  // at the kill were asked twice. Each run adds its catch-all probe (two
  // when both threads asked before the first answer was kept).
  uint64_t rcpt = world_.counters().command(mailsim::Verb::kRcpt) - rcpt_before;
  // The limit is 24 + 2 + 4 = 30: each line once, two asked again after the kill, and up to two
  // probes in each of the two runs.
  EXPECT_LE(rcpt, static_cast<uint64_t>(kLines + 2 + 4));
  EXPECT_GE(done_before, 4u);

  // A result file of another input is refused.
  std::string other = files_.File("other.txt");
  // The added first line shifts all the others by one, so the rows already in the result file no
  // longer match the input and going on would mix two lists.
  std::ofstream(other) << "someone@else.test\n" << SlowList(kLines);
  EXPECT_EQ(Run(Verify({"-o", out, "--resume", other})).exit_code, 1);
  // Resuming a finished run checks nothing.
  Outcome again = Run(Verify({"-o", out, "--resume", list}));
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(CsvRows(ReadFile(out)).size(), static_cast<size_t>(kLines));
}

TEST_F(WorldTest, CtrlCStopsSoftlyAndWritesWhatIsDone) {
  std::string list = files_.File("list.txt");
  std::ofstream(list) << SlowList(30);
  // Each round writes to a file of its own, so the second does not find the first one's rows.
  for (int interrupts : {1, 2}) {
    std::string out = files_.File("out" + std::to_string(interrupts) + ".csv");
    cli_test::Child child(kBinary, Verify({"--no-group", "--threads", "2", "-o", out, list}), Env(), "");
    ASSERT_TRUE(WaitForRows(out, 2, 20000));
    auto start = std::chrono::steady_clock::now();
    // The two signals are sent back to back, and a standard signal that is still pending is not
    // queued twice. The program may therefore see one or two, and the checks below hold for both.
    for (int i = 0; i < interrupts; ++i) child.Signal(SIGINT);
    Outcome o = child.Wait(15000);
    EXPECT_FALSE(o.timed_out);
    EXPECT_EQ(o.exit_code, 130) << o.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    auto rows = CsvRows(ReadFile(out));
    ASSERT_GE(rows.size(), 2u);
    // Fewer than 30 rows proves that the run was really cut short and did not just finish before
    // the signal took effect.
    EXPECT_LT(rows.size(), 30u);
    // The rows must be 1, 2, 3 and so on without a gap: an interrupted result file is a prefix of
    // the full one, which is what --resume continues.
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    // The rest can be resumed.
    Outcome rest = Run(Verify({"--no-group", "--threads", "4", "-o", out, "--resume", list}));
    EXPECT_EQ(rest.exit_code, 0) << rest.err;
    EXPECT_EQ(CsvRows(ReadFile(out)).size(), 30u);
  }
}

// Journal records of finished rows in `path` (each opens with "@" at the
// start of a line; rows never do).
size_t JournalRecords(const std::string& path) {
  std::string text = ReadFile(path);
  // A record at the very start of the file has no newline before it, so the loop below cannot find
  // it and it is counted here. "@a\n@b\n" gives 1 + 1 = 2.
  size_t n = text.rfind('@', 0) == 0 ? 1 : 0;
  for (size_t at = text.find("\n@"); at != std::string::npos; at = text.find("\n@", at + 1)) ++n;
  return n;
}

TEST_F(WorldTest, ASilentFirstLineNeitherStallsNorLosesTheRowsAfterIt) {
  std::string list = files_.File("list.txt");
  std::ofstream(list) << "nobody@silent.test\n" << SlowList(10);
  std::string out = files_.File("out.csv");
  uint64_t rcpt_before = world_.counters().command(mailsim::Verb::kRcpt);
  {
    // (No catch-all probes: the RCPT count below is the list's own.)
    cli_test::Child child(kBinary, Verify({"--no-group", "--no-catch-all-probe", "--threads", "3", "-o", out, list}),
                          Env(), "");
    // The ten rows behind the silent one finish and are on disk at once.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The file is polled because the child gives no other sign that the ten checks are done. The
    // deadline keeps a stalled run from hanging the test; the check after the loop then fails.
    while (JournalRecords(out + ".journal") < 10 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(JournalRecords(out + ".journal"), 10u);
    EXPECT_EQ(CsvRows(ReadFile(out)).size(), 0u);  // the result file keeps input order
    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(10000).signal, SIGKILL);
  }
  // Ten requests for ten slow.test lines: the silent server is never brought as far as RCPT, so it
  // adds nothing to the count.
  EXPECT_EQ(world_.counters().command(mailsim::Verb::kRcpt) - rcpt_before, 10u);
  // The next run asks only the silent line again; stopped twice, it says
  // what is safe and how to go on.
  uint64_t sessions_before = world_.counters().sessions;
  cli_test::Child child(kBinary, Verify({"--no-group", "--no-catch-all-probe", "--threads", "3", "--stop-wait", "0", "-o", out,
                                          "--resume", list}),
                        Env(), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The signal must come while the silent check is running. A new session at the servers is the
  // sign of that, where a fixed pause could be too short.
  while (world_.counters().sessions == sessions_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  child.Signal(SIGINT);
  Outcome o = child.Wait(15000);
  EXPECT_EQ(o.exit_code, 130) << o.err;
  // The total is still 10 after the second run, so the ten finished rows were taken from the
  // journal and not asked for again.
  EXPECT_EQ(world_.counters().command(mailsim::Verb::kRcpt) - rcpt_before, 10u);
  EXPECT_EQ(world_.counters().sessions - sessions_before, 1u);
  EXPECT_TRUE(std::filesystem::exists(out + ".journal"));
  EXPECT_EQ(CsvRows(ReadFile(out)).size(), 0u);
}

TEST_F(WorldTest, StepTimeoutsEndASilentExchangerEvenWithoutACheckTimeout) {
  // No check time-out at all: only the greeting's limit ends the wait.
  const auto start = std::chrono::steady_clock::now();
  // A check time-out of 0 means no limit, so if the one-second greeting limit did not work, the
  // first address would hold up the run. The second address shows that the rest of the list is
  // still checked.
  Outcome o = Run(Verify({"--timeout", "0", "--greeting-timeout", "1", "--no-group"}),
                  "sam@silent.test\nalice@good.test\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  auto rows = CsvRows(o.out);
  ASSERT_EQ(rows.size(), 2u) << o.out;
  EXPECT_EQ(rows[0][2], "Unknown");
  EXPECT_EQ(rows[1][2], "Exist");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  for (const char* option : {"--connect-timeout", "--greeting-timeout", "--command-timeout"}) {
    // Unlike --timeout, the limits for single steps do not take 0 as "no limit": 0, 3601 and a
    // word are all usage errors.
    for (const char* value : {"0", "3601", "x"}) {
      EXPECT_EQ(Run(Verify({option, value}), "").exit_code, 2) << option << " " << value;
    }
  }
}

TEST_F(WorldTest, TheSummaryTellsWhatIsSafeAndHowToGoOn) {
  std::string list = files_.File("list.txt");
  std::ofstream(list) << "nobody@silent.test\n" << SlowList(3);
  std::string out = files_.File("out.csv");
  // The arguments are written out instead of using Verify, because that adds --quiet and the texts
  // checked here are on stderr.
  std::vector<std::string> args = {"verify", "--dns", world_.dns_endpoint(), "--smtp-port",
                                   std::to_string(world_.smtp_port()), "--no-group", "--stop-wait", "1", "-o", out, list};
  cli_test::Child child(kBinary, args, Env(), "");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The signal waits until the three slow.test rows are in the journal, so the counts in the
  // summary are known beforehand.
  while (JournalRecords(out + ".journal") < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto stopped_at = std::chrono::steady_clock::now();
  child.Signal(SIGINT);
  Outcome o = child.Wait(15000);
  EXPECT_EQ(o.exit_code, 130) << o.err;
  // The silent check was given the stated second, no more.
  EXPECT_NE(o.err.find("the 1 running ones may finish for 1 s"), std::string::npos) << o.err;
  // Five seconds leave room around the one second of --stop-wait on a busy machine, but not for a
  // wait until the check's own time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5));
  EXPECT_NE(o.err.find("3 rows in "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("exist 3"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Interrupted: 3 rows are safe (0 in order in " + out + ", 3 more in " + out + ".journal)"),
            std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("Continue with: ambrelle verify --resume --dns"), std::string::npos) << o.err;
  // A finished run says where its rows are, on a pipe as well.
  std::string list2 = files_.File("list2.txt");
  std::ofstream(list2) << SlowList(2);
  Outcome done = Run({"verify", "--dns", world_.dns_endpoint(), "--smtp-port", std::to_string(world_.smtp_port()),
                      "-o", files_.File("out2.csv"), list2});
  EXPECT_EQ(done.exit_code, 0);
  EXPECT_NE(done.err.find("2 rows in "), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("Results: " + files_.File("out2.csv")), std::string::npos) << done.err;
  EXPECT_NE(done.err.find("Reasons: "), std::string::npos) << done.err;  // the verdicts' reasons, counted
  // Once all rows are in the result file the journal is no longer needed, and its absence tells a
  // finished run from one that can be resumed.
  EXPECT_FALSE(std::filesystem::exists(files_.File("out2.csv") + ".journal"));
}

TEST_F(WorldTest, AnAddressThatRecursIsAskedOnceAndEveryLineGetsItsRow) {
  for (std::vector<std::string> mode : {std::vector<std::string>{"--group"}, {"--no-group"}}) {
    SCOPED_TRACE(mode[0]);
    // One check at a time: the servers' counts are then the same from run
    // to run (a catch-all probe, for one, is made once per domain).
    mode.push_back("--threads");
    mode.push_back("1");
    // What the three addresses cost when each is there once.
    uint64_t before = world_.counters().command(mailsim::Verb::kRcpt);
    // The cost is measured, not written down as a number, because it includes the catch-all probe
    // as well as the three addresses.
    ASSERT_EQ(Run(Verify(mode), "alice@good.test\nbob@good.test\nnobody@good.test\n").exit_code, 0);
    const uint64_t once = world_.counters().command(mailsim::Verb::kRcpt) - before;
    before = world_.counters().command(mailsim::Verb::kRcpt);
    Outcome o = Run(Verify(mode), "alice@good.test\nALICE@Good.Test\nbob@good.test\nnobody@good.test\n"
                                  "alice@good.test\n\nbob@good.test\nBob <bob@good.test>\n");
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // The counts must be equal, not just close: the four repeated lines may not cause a single
    // further request.
    EXPECT_EQ(world_.counters().command(mailsim::Verb::kRcpt) - before, once);
    auto rows = CsvRows(o.out);
    ASSERT_EQ(rows.size(), 7u);
    const std::vector<std::vector<std::string>> expected = {
        {"1", "alice@good.test", "Exist"},  {"2", "ALICE@Good.Test", "Exist"}, {"3", "bob@good.test", "Exist"},
        {"4", "nobody@good.test", "Not exist (SMTP)"}, {"5", "alice@good.test", "Exist"},
        {"7", "bob@good.test", "Exist"},    {"8", "bob@good.test", "Exist"}};
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][0], expected[i][0]);
      EXPECT_EQ(rows[i][1], expected[i][1]);
      EXPECT_EQ(rows[i][2], expected[i][2]);
    }
  }
}

// A loopback port nobody listens on (TCP and UDP alike, for a moment).
int ClosedPort() {
  // Asks the kernel for a free port and gives it back at once. Another process could take it
  // afterwards, so the number should be used soon.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  // sin_port stays 0 from the initialization above, which tells bind to choose a free port;
  // getsockname then reads back which one it was. Without that call the function would return 0.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  // The port is in network byte order in the structure and is turned into the host's order before
  // it is printed into arguments.
  return ntohs(a.sin_port);
}

TEST_F(WorldTest, ABrokenSetupIsSaidBeforeTheRunAndEndsWithExitThree) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string warning;
  };
  const std::string closed = std::to_string(ClosedPort());
  const std::string smtp = std::to_string(world_.smtp_port());
  // The name in the first case uses ".invalid", a top-level domain reserved so that it does not
  // resolve. In the second DNS is fine and the proxy port is closed, so the warning has to name
  // the proxy and not the DNS server.
  for (const Case& c :
       {Case{"no such DNS host", {"--dns", "nosuch.invalid"}, "the DNS server nosuch.invalid does not answer: host"},
        Case{"proxy down",
             {"--dns", world_.dns_endpoint(), "--set", "UseSocks5=1", "--set", "Socks5Addr=127.0.0.1", "--set",
              "Socks5Port=" + closed, "--set", "UseMapping=1"},
             "the Socks5 proxy 127.0.0.1:" + closed + " does not accept connections"}}) {
    SCOPED_TRACE(c.name);
    // --quiet is left out because the warnings on stderr are what is tested.
    std::vector<std::string> args = {"verify", "--smtp-port", smtp};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome o = Run(args, "alice@good.test\nbob@good.test\nnot an address\n");
    // Exit code 3 applies although the third line did get a verdict: a syntax error needs no
    // network, so it says nothing about the setup.
    EXPECT_EQ(o.exit_code, 3) << o.err;
    EXPECT_NE(o.err.find("ambrelle: warning: " + c.warning), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("ambrelle: every check failed for the same reason: "), std::string::npos) << o.err;
    auto rows = CsvRows(o.out);
    // The rows are written even when the setup is broken, one per line, with "Unknown" for an
    // address that could not be asked about.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0][2], "Unknown");
    EXPECT_EQ(rows[2][2], "Bad syntax");
  }
  // A working setup: the defaults that servers refuse are named once each.
  Outcome o = Run({"verify", "--dns", world_.dns_endpoint(), "--smtp-port", smtp}, "alice@good.test\nbob@good.test\n");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err.find("does not answer"), std::string::npos) << o.err;
  // The second search starts one past the first hit, so text that is missing or there twice gives
  // false. The first condition is needed: npos + 1 is 0, and the search would start over.
  auto once = [&](const std::string& text) {
    size_t at = o.err.find(text);
    return at != std::string::npos && o.err.find(text, at + 1) == std::string::npos;
  };
  EXPECT_TRUE(once("the sender is the default verify@example.com")) << o.err;
  EXPECT_TRUE(once("the greeting fell back to HELO localhost")) << o.err;
  // With the sender and the domain set, no default is left to warn about, so the word "warning"
  // may not appear at all.
  o = Run({"verify", "--dns", world_.dns_endpoint(), "--smtp-port", smtp, "--set", "YourEmail=me@good.test", "--set",
           "YourDomain=client.good.test", "--set", "DetectDomain=1"},
          "alice@good.test\n");
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.err.find("warning"), std::string::npos) << o.err;
}

TEST_F(CliTest, DemoRunsAgainstTheBuiltInWorld) {
  Outcome o = cli_test::Run(kBinary, {"demo"}, Env(), "", 60000);
  // Both streams are added to the message, since the demo's own output is the best clue to which
  // step failed.
  ASSERT_EQ(o.exit_code, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("alice@good.example.test"), std::string::npos);
  // The exit code alone is not relied on: the output must name a known address and must not
  // contain the demo's "!! expected" marker.
  EXPECT_EQ(o.out.find("!! expected"), std::string::npos) << o.out;
}

#endif  // AMBRELLE_HAVE_WORLD

}  // namespace
