// The address quality flags through ambrelle as a user runs it: the lists
// command, installing newer lists, the flag columns of CSV and JSON Lines
// against a simulated mail world, and --skip-disposable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/output.h"
#include "cli/row_quality.h"
#include "orblib/email.h"
#include "tests/cli/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"
#if AMBRELLE_HAVE_WORLD
#include "sim/world/mail_world.h"
#endif

namespace {

using cli_test::Outcome;

// Runs the ambrelle binary as a child process and compares its exit code, output and error text
// with what the address lists should give. One test calls the row functions directly; the others
// go through the QualityCliTest fixture, whose temporary home carries installed lists from one run
// to the next. The tests with a simulated mail world build on that fixture: they start the world,
// install their own small lists with the program itself and then point each verify or check run at
// the world's DNS endpoint and SMTP port.
const std::string kBinary = AMBRELLE_BINARY;

// A line break at the very end adds no empty line, so "a\nb\n" gives two entries and the line
// counts in the tests are counts of records.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

// The CSV rows of an output, header first, as name -> value maps.
std::vector<std::map<std::string, std::string>> CsvTable(const std::string& text) {
  // Expects one record per line: the text is cut at line breaks before any quoting is looked at.
  // Empty output gives no rows, which is why callers check the row count first.
  std::vector<std::string> lines = Lines(text);
  std::vector<std::map<std::string, std::string>> rows;
  if (lines.empty()) return rows;
  std::vector<std::string> names, fields;
  EXPECT_TRUE(ambrelle::SplitCsvRecord(lines[0], &names));
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_TRUE(ambrelle::SplitCsvRecord(lines[i], &fields)) << lines[i];
    EXPECT_EQ(names.size(), fields.size()) << lines[i];
    std::map<std::string, std::string> row;
    // The EXPECT above does not stop the function, so the loop also ends at the shorter of the two
    // lists and a short record is reported without reading past its end.
    for (size_t k = 0; k < names.size() && k < fields.size(); ++k) row[names[k]] = fields[k];
    rows.push_back(row);
  }
  return rows;
}

// A single row is changed step by step, one or two fields at a time, so each difference in the
// flags comes from the state or the result and not from the address.
TEST(RowQuality, ComesFromTheRowsAddressStateAndResult) {
  // Any front door that renders a row through RowFormatter gets the flags.
  // (gmial.com is on the built-in disposable list too.)
  ambrelle::ResultRow row;
  row.line_no = 3;
  // The local part counts as the role name "info" in spite of its capital letter and the "+x" tag.
  // The suggestion replaces the domain alone, so "Info+x" comes back as it was typed.
  row.address = "Info+x@gmial.com";
  row.state = Complete;
  row.result = NotExistDns;
  ambrelle::RowQuality q = ambrelle::QualityOf(row);
  EXPECT_TRUE(q.role);
  EXPECT_EQ(q.suggestion, "Info+x@gmail.com");
  // The fragment is disposable, role, free and suggestion in column order. The commas at both ends
  // make sure that whole fields are matched.
  EXPECT_NE(ambrelle::RowFormatter(ambrelle::OutputFormat::kCsv, false).Render(row).find(",true,true,false,Info+x@gmail.com,"),
            std::string::npos);
  row.result = Exist;  // an exchanger answered: the domain is real
  EXPECT_EQ(ambrelle::QualityOf(row).suggestion, "");
  row.state = Checking;  // not known yet
  EXPECT_EQ(ambrelle::QualityOf(row).suggestion, "");
  EXPECT_TRUE(ambrelle::QualityOf(row).role);
  row.state = Complete;
  // The address text is still in the row, but with this result it no longer counts as an address,
  // so even the role flag goes away.
  row.result = BadSyntax;
  EXPECT_FALSE(ambrelle::QualityOf(row).role);
  row.state = Empty;
  EXPECT_FALSE(ambrelle::QualityOf(row).role);
  ambrelle::ResultRow skipped = ambrelle::DisposableSkipRow(7, "anna@mailinator.com");
  EXPECT_EQ(skipped.result, Unknown);
  EXPECT_EQ(skipped.result_text, "Unknown");
  EXPECT_EQ(skipped.reason, "disposable");
  EXPECT_TRUE(ambrelle::QualityOf(skipped).disposable);
}

// Every test gets its own configuration folder, so lists installed by one test are not seen by
// another or by the user's own setup. Source files live in a second folder, which keeps them apart
// from what the program installs.
class QualityCliTest : public testing::Test {
 protected:
  // Starts a new process each time, so whatever one call leaves for the next must be in the
  // configuration folder. The locale is fixed because the tests compare message text word for
  // word.
  Outcome Run(const std::vector<std::string>& args, const std::string& input = "") {
    return cli_test::Run(kBinary, args, {{"ORBLIB_CONFIG_DIR", home_.path().string()}, {"LC_ALL", "C"}, {"LANG", "C"}},
                         input);
  }
  // Writes list files into a fresh folder of the test and returns it.
  std::string ListFolder(const std::string& name, const std::map<std::string, std::string>& files) {
    std::filesystem::path dir = files_.path() / name;
    std::filesystem::create_directories(dir);
    for (const auto& [file, text] : files) EXPECT_TRUE(orblib_test::WriteFile(dir / file, text));
    return dir.string();
  }
  // Where the program keeps an installed list. The tests use the path both to look at the outcome
  // of an update and to plant a damaged file.
  std::string Installed(const std::string& file) const { return (home_.path() / "lists" / file).string(); }

  orblib_test::TempDir home_{"ambrelle-quality-home"};
  orblib_test::TempDir files_{"ambrelle-quality-files"};
};

TEST_F(QualityCliTest, ListsShowsTheBuiltInListsWithVersionsAndSizes) {
  for (std::vector<std::string> args : {std::vector<std::string>{"lists"}, {"lists", "show"}}) {
    Outcome o = Run(args);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<std::string> lines = Lines(o.out);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    const char* names[] = {"disposable: version ", "free: version ", "role: version ", "wellknown: version "};
    // rfind with position 0 tests for a prefix, so this also fixes the order of the four lists.
    // The last eight characters are exactly the words "built in".
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(lines[i].rfind(names[i], 0), 0u) << lines[i];
      EXPECT_NE(lines[i].find(" entries, "), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].substr(lines[i].size() - 8), "built in") << lines[i];
    }
  }
}

// The steps build on each other: the list installed from the "good" folder is the one in use when
// the older list is offered, and the file that is damaged at the end is the one left by the forced
// update.
TEST_F(QualityCliTest, UpdateChecksEveryFileAndInstallsAllOrNothing) {
  // One bad file among good ones: refused, naming file and line; nothing installed.
  std::string bad = ListFolder("bad", {{"disposable.txt", "# date: 2027-01-01\ntrash.test\n"},
                                       {"role.txt", "# date: 2027-01-01\ninfo\nnot a role\n"}});
  Outcome o = Run({"lists", "update", bad});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("role.txt refused: line 3: not a valid entry: not a role"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("nothing was installed"), std::string::npos) << o.err;
  EXPECT_FALSE(std::filesystem::exists(Installed("disposable.txt")));

  // The folder does hold a file, but its name is not that of a list, so it counts as having none.
  std::string empty = ListFolder("empty", {{"other.txt", "x.test\n"}});
  o = Run({"lists", "update", empty});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("no list files in"), std::string::npos) << o.err;
  // A missing folder argument is a usage error with exit code 2, unlike the 1 of a refused update.
  EXPECT_EQ(Run({"lists", "update"}).exit_code, 2);

  // Valid files: installed, shown by `lists`, and only those lists change.
  std::string good = ListFolder("good", {{"disposable.txt", "# version: mine 7\n# date: 2027-01-01\ntrash.test\n"}});
  o = Run({"lists", "update", good});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.out.find("disposable: installed version mine 7, date 2027-01-01, 1 entries into "), std::string::npos)
      << o.out;
  EXPECT_EQ(orblib_test::ReadFile(Installed("disposable.txt")), "# version: mine 7\n# date: 2027-01-01\ntrash.test\n");
  EXPECT_EQ(std::filesystem::directory_iterator(home_.path() / "lists")->path().filename(), "disposable.txt");
  o = Run({"lists"});
  std::vector<std::string> lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 4u);
  // The size is that of the whole file, header lines included: 18 bytes for the version line, 19
  // for the date line and 11 for "trash.test" with its line break make 48. The entry count leaves
  // the header lines out.
  EXPECT_EQ(lines[0], "disposable: version mine 7, date 2027-01-01, 1 entries, 48 bytes, " + Installed("disposable.txt"));
  EXPECT_EQ(lines[1].substr(lines[1].size() - 8), "built in");

  // An older list is refused unless forced.
  std::string older = ListFolder("older", {{"disposable.txt", "# version: mine 6\n# date: 2026-12-31\nold.test\n"}});
  o = Run({"lists", "update", older});
  EXPECT_EQ(o.exit_code, 1);
  EXPECT_NE(o.err.find("is older (2026-12-31) than the list in use (2027-01-01)"), std::string::npos) << o.err;
  // The refused update must leave the earlier file as it was, not only report an error.
  EXPECT_NE(orblib_test::ReadFile(Installed("disposable.txt")).find("trash.test"), std::string::npos);
  o = Run({"lists", "update", "--force", older});
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(orblib_test::ReadFile(Installed("disposable.txt")).find("old.test"), std::string::npos);

  // An installed file that went bad is passed over with a warning: the
  // built-in list serves, and the run goes on.
  ASSERT_TRUE(orblib_test::WriteFile(Installed("disposable.txt"), "no_good\n"));
  o = Run({"lists"});
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_NE(o.err.find("installed list " + Installed("disposable.txt") + " not used"), std::string::npos) << o.err;
  EXPECT_EQ(Lines(o.out).at(0).substr(Lines(o.out).at(0).size() - 8), "built in");
}

TEST_F(QualityCliTest, BadSyntaxRowsHaveNoFlags) {
  // Lines that hold a listed domain and a role name, but no address.
  Outcome o = Run({"verify", "--quiet"}, "info@@mailinator.com\ninfo@mailinator.com>\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  ASSERT_EQ(CsvTable(o.out).size(), 2u) << o.out;
  for (const auto& row : CsvTable(o.out)) {
    EXPECT_EQ(row.at("result"), "Bad syntax");
    // Three times "false" followed by an empty suggestion; any suggestion text would lengthen the
    // string and fail the comparison too.
    EXPECT_EQ(row.at("disposable") + row.at("role") + row.at("free") + row.at("suggestion"), "falsefalsefalse");
  }
}

#if AMBRELLE_HAVE_WORLD

// The mailbox list may stay empty, as it does for the catch-all domain, which needs no names.
mailsim::DomainSpec Domain(const char* name, mailsim::Behaviour b, std::vector<std::string> boxes = {}) {
  mailsim::DomainSpec d;
  d.name = name;
  d.behaviour = b;
  d.mailboxes = std::move(boxes);
  return d;
}

// A world with a well-known domain (post.test), a look-alike that has its
// own exchanger (psot.test) and a disposable catch-all (trash.test); the
// lists of the test name them.
class QualityWorldTest : public QualityCliTest {
 protected:
  // The world starts first and the lists are installed last, through the program's own update
  // command. The files have no version or date line, which the update accepts. post.test stands in
  // two lists because they do different work: free.txt sets the free flag, wellknown.txt supplies
  // the domain that suggestions lead to.
  void SetUp() override {
    mailsim::WorldSpec spec;
    spec.domains.push_back(Domain("post.test", mailsim::Behaviour::kMailboxes, {"anna", "info"}));
    spec.domains.push_back(Domain("psot.test", mailsim::Behaviour::kMailboxes, {"anna"}));
    spec.domains.push_back(Domain("trash.test", mailsim::Behaviour::kCatchAll));
    std::string error;
    ASSERT_TRUE(world_.Start(spec, mailsim::ServerOptions{}, &error)) << error;
    std::string lists = ListFolder("lists", {{"disposable.txt", "trash.test\n"},
                                             {"free.txt", "post.test\n"},
                                             {"role.txt", "info\n"},
                                             {"wellknown.txt", "post.test\n"}});
    Outcome o = Run({"lists", "update", lists});
    ASSERT_EQ(o.exit_code, 0) << o.err;
  }
  void TearDown() override { world_.Stop(); }

  // Valid only after the world has started, since the endpoint and the port are asked from it on
  // each call. The caller's options go at the end.
  std::vector<std::string> Verify(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"verify", "--dns", world_.dns_endpoint(), "--smtp-port",
                                     std::to_string(world_.smtp_port()), "--quiet"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  mailsim::MailWorld world_;
};

// The three flags are kept as one string, so a single comparison covers them and a failure shows
// all three.
struct Expected {
  const char* address;
  const char* result;
  const char* flags;  // disposable role free
  const char* suggestion;
};

// Both the input and the expected output, in the same order. pots.test is not in the world, so DNS
// knows no such domain, and swapping two letters gives post.test. POST.test shows that lists are
// matched without regard to letter case, and mx.trash.test that a disposable entry covers its
// subdomains. That last domain also has no exchanger, but it resembles no well-known name and gets
// no suggestion.
const Expected kRows[] = {
    {"anna@post.test", "Exist", "false false true", ""},
    {"Info@POST.test", "Exist", "false true true", ""},
    {"anna@psot.test", "Exist", "false false false", ""},                       // has an exchanger: no typo
    {"Anna@pots.test", "Not exist (DNS)", "false false false", "Anna@post.test"},  // no domain: a typo
    {"info+news@trash.test", "Exist", "true true false", ""},                  // flags never change the result
    {"anna@mx.trash.test", "Not exist (DNS)", "true false false", ""},
};

std::string Input() {
  std::string input;
  for (const Expected& e : kRows) input += std::string(e.address) + "\n";
  return input;
}

TEST_F(QualityWorldTest, CsvAndJsonLinesCarryTheFlags) {
  // Grouping changes how addresses share sessions; the rows must still come out in input order
  // with the same values, so row i is compared with kRows[i] in both modes.
  for (const char* grouping : {"--group", "--no-group"}) {
    Outcome o = Run(Verify({grouping, "--format", "csv"}), Input());
    ASSERT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(Lines(o.out).at(0), "line,address,result,comment,disposable,role,free,suggestion,code,reason,catch_all");
    auto rows = CsvTable(o.out);
    ASSERT_EQ(rows.size(), std::size(kRows));
    for (size_t i = 0; i < rows.size(); ++i) {
      // The address must come back as typed, capitals included.
      EXPECT_EQ(rows[i]["address"], kRows[i].address);
      EXPECT_EQ(rows[i]["result"], kRows[i].result) << kRows[i].address << ": " << rows[i]["comment"];
      EXPECT_EQ(rows[i]["disposable"] + " " + rows[i]["role"] + " " + rows[i]["free"], kRows[i].flags)
          << kRows[i].address;
      EXPECT_EQ(rows[i]["suggestion"], kRows[i].suggestion) << kRows[i].address;
    }
  }
  Outcome o = Run(Verify({"--format", "jsonl", "--log"}), Input());
  ASSERT_EQ(o.exit_code, 0) << o.err;
  std::vector<std::string> lines = Lines(o.out);
  ASSERT_EQ(lines.size(), std::size(kRows));
  for (size_t i = 0; i < lines.size(); ++i) {
    nlohmann::json j = nlohmann::json::parse(lines[i]);
    // Rebuilds the text form used in kRows from the JSON values. get<bool> throws when a value is
    // not a boolean, so flags written as strings would fail here.
    std::string flags = std::string(j["disposable"].get<bool>() ? "true" : "false") + " " +
                        (j["role"].get<bool>() ? "true" : "false") + " " + (j["free"].get<bool>() ? "true" : "false");
    EXPECT_EQ(flags, kRows[i].flags) << lines[i];
    EXPECT_EQ(j["suggestion"], kRows[i].suggestion) << lines[i];
    EXPECT_TRUE(j.contains("log"));
  }
  // check reports the same fields.
  std::vector<std::string> args = {"check", "Anna@pots.test", "--format", "jsonl", "--dns", world_.dns_endpoint(),
                                   "--smtp-port", std::to_string(world_.smtp_port())};
  o = Run(args);
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(nlohmann::json::parse(Lines(o.out).at(0))["suggestion"], "Anna@post.test") << o.out;
}

TEST_F(QualityWorldTest, SkipDisposableSpendsNothingOnDisposableDomains) {
  // trash.test exists in the world and accepts every mailbox, so it would answer if asked. Equal
  // counters before and after therefore show that the program did not ask, and not that there was
  // nothing to find.
  mailsim::CounterSnapshot before = world_.counters();
  Outcome o = Run(Verify({"--skip-disposable"}), "info@trash.test\nanna@a.b.trash.test\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  auto rows = CsvTable(o.out);
  ASSERT_EQ(rows.size(), 2u);
  for (auto& row : rows) {
    EXPECT_EQ(row["result"], "Unknown");
    EXPECT_EQ(row["comment"], "not checked: a disposable (throw-away) mail domain");
    EXPECT_EQ(row["disposable"], "true");
    EXPECT_EQ(row["code"], "unknown");
    EXPECT_EQ(row["reason"], "disposable");
  }
  // A skipped row still gets its other flags, since these come from the address alone.
  EXPECT_EQ(rows[0]["role"], "true");
  mailsim::CounterSnapshot after = world_.counters();
  EXPECT_EQ(after.dns_queries, before.dns_queries);
  EXPECT_EQ(after.sessions, before.sessions);

  // The others are checked as usual, in input order, in the same run.
  o = Run(Verify({"--skip-disposable", "--format", "jsonl", "--log"}),
          "anna@post.test\ninfo@trash.test\nnobody@post.test\n");
  ASSERT_EQ(o.exit_code, 0) << o.err;
  std::vector<std::string> lines = Lines(o.out);
  ASSERT_EQ(lines.size(), 3u);
  // The skipped address stands between two that are really checked, so its ready-made row has to
  // keep its place in the output. "nobody" is not among the mailboxes of post.test, which makes
  // the last result a refusal by the mail server.
  EXPECT_EQ(nlohmann::json::parse(lines[0])["result"], "exist");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["result"], "unknown");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["log"], "");  // nothing was asked
  EXPECT_EQ(nlohmann::json::parse(lines[1])["reason"], "disposable");
  EXPECT_EQ(nlohmann::json::parse(lines[2])["result"], "not_exist_smtp");
}

#endif  // AMBRELLE_HAVE_WORLD

}  // namespace
