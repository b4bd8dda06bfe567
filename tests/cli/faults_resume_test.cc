// ambrelle verify -o FILE killed with SIGKILL again and again at random
// moments (at the very start too, before the header may be written), each
// time resumed with --resume, in groups and with several threads: in CSV, in
// JSON Lines, and in CSV with the logs (fields of many lines). After every
// kill the file is a run of whole rows in input order (a torn last one at
// most), and at the end it holds every input line exactly once, in input
// order, with the verdict an uninterrupted run gives.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/output.h"
#include "tests/cli/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"
#if AMBRELLE_HAVE_WORLD
#include "sim/world/mail_world.h"
#endif

namespace {

#if AMBRELLE_HAVE_WORLD

const std::string kBinary = AMBRELLE_BINARY;

using orblib_test::ReadFile;

// One result row: line number, address, verdict text.
struct Row {
  std::string line, address, result;
  bool operator==(const Row& o) const { return line == o.line && address == o.address && result == o.result; }
};

// The whole rows of a result file (a torn last row is left out, as the
// resume leaves it out). False when a whole row cannot be read.
bool Rows(const std::string& text, bool jsonl, std::vector<Row>* rows) {
  rows->clear();
  size_t start = 0;
  bool header = !jsonl;
  while (start < text.size()) {
    size_t end = start;
    // A CSV row ends at a line feed outside quotes.
    bool quoted = false;
    while (end < text.size() && (quoted || text[end] != '\n')) {
      if (!jsonl && text[end] == '"') quoted = !quoted;
      ++end;
    }
    if (end == text.size()) break;  // torn
    std::string record = text.substr(start, end - start);
    start = end + 1;
    if (header) {
      header = false;
      continue;
    }
    if (jsonl) {
      auto j = nlohmann::json::parse(record, nullptr, false);
      if (j.is_discarded()) return false;
      rows->push_back(Row{std::to_string(j["line"].get<int>()), j["address"].get<std::string>(),
                          j["result_text"].get<std::string>()});
    } else {
      std::vector<std::string> fields;
      if (!ambrelle::SplitCsvRecord(record, &fields) || fields.size() < 3) return false;
      rows->push_back(Row{fields[0], fields[1], fields[2]});
    }
  }
  return true;
}

enum Form { kCsv, kJsonl, kCsvWithLog };

class ResumeFaults : public testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    mailsim::WorldSpec spec;
    for (int d = 0; d < 4; ++d) {
      mailsim::DomainSpec domain;
      domain.name = "r" + std::to_string(d) + ".test";
      for (int m = 0; m < 10; ++m) domain.mailboxes.push_back("a" + std::to_string(m));
      domain.latency_ms = 4 + 3 * static_cast<uint32_t>(d);
      spec.domains.push_back(domain);
    }
    mailsim::DomainSpec hangup;
    hangup.name = "hangup.test";
    hangup.behaviour = mailsim::Behaviour::kCloseMidDialogue;
    spec.domains.push_back(hangup);
    std::string error;
    ASSERT_TRUE(world_.Start(spec, mailsim::ServerOptions{}, &error)) << error;

    // Lines of every kind, the domains interleaved so that groups span
    // the file: known and unknown mailboxes, a hang-up, a domain that does
    // not exist, bad syntax, a blank line, repeats.
    std::mt19937 rng(4242);
    for (int i = 0; i < 160; ++i) {
      int kind = static_cast<int>(rng() % 16);
      std::string line;
      if (kind == 0) {
        line = "not an address " + std::to_string(i);
      } else if (kind == 1) {
        line = i % 2 ? "" : "x" + std::to_string(i) + "@nowhere.test";
      } else if (kind == 2) {
        line = "h" + std::to_string(i) + "@hangup.test";
      } else if (kind == 3 && !input_.empty()) {
        line = input_.back();
      } else {
        line = "a" + std::to_string(rng() % 13) + "@r" + std::to_string(rng() % 4) + ".test";
      }
      input_.push_back(line);
    }
    std::ofstream list(list_path_);
    for (const std::string& line : input_) list << line << "\n";
  }
  void TearDown() override { world_.Stop(); }

  std::map<std::string, std::string> Env() const {
    return {{"ORBLIB_CONFIG_DIR", home_.path().string()}, {"LC_ALL", "C"}, {"LANG", "C"}};
  }
  std::vector<std::string> Args(const std::string& out, bool resume) const {
    std::vector<std::string> args = {"verify", "--dns", world_.dns_endpoint(), "--smtp-port",
                                     std::to_string(world_.smtp_port()), "--quiet", "--group",
                                     "--group-size", "3", "--threads", "4", "-o", out};
    if (GetParam() == kJsonl) {
      args.push_back("--format");
      args.push_back("jsonl");
    }
    // Logs are multi-line fields: the line feeds inside quotes are not row ends.
    if (GetParam() == kCsvWithLog) args.push_back("--log");
    if (resume) args.push_back("--resume");
    args.push_back(list_path_);
    return args;
  }

  mailsim::MailWorld world_;
  orblib_test::TempDir home_{"ambrelle-home"};
  orblib_test::TempDir files_{"ambrelle-files"};
  std::string list_path_ = files_.File("list.txt");
  std::vector<std::string> input_;
};

TEST_P(ResumeFaults, KilledAgainAndAgainLosesAndRepeatsNothing) {
  const bool jsonl = GetParam() == kJsonl;
  // What an uninterrupted run gives.
  const std::string reference = files_.File("reference");
  cli_test::Outcome clean = cli_test::Run(kBinary, Args(reference, false), Env(), "", 60000);
  ASSERT_EQ(clean.exit_code, 0) << clean.err;
  std::vector<Row> expected;
  ASSERT_TRUE(Rows(ReadFile(reference), jsonl, &expected));
  // Blank lines give no row; the others keep their line numbers.
  std::vector<std::string> numbers;
  for (size_t i = 0; i < input_.size(); ++i)
    if (!input_[i].empty()) numbers.push_back(std::to_string(i + 1));
  ASSERT_EQ(expected.size(), numbers.size());
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(expected[i].line, numbers[i]);

  const std::string out = files_.File("out");
  std::mt19937 rng(7 + static_cast<unsigned>(GetParam()));
  int kills = 0;
  bool finished = false;
  for (int cycle = 0; cycle < 12 && !finished; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    cli_test::Child child(kBinary, Args(out, cycle > 0), Env(), "");
    // The first kill comes at once; the later ones after a few rows more,
    // or at a random moment in between.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<Row> before;
    Rows(ReadFile(out), jsonl, &before);
    const size_t want = cycle == 0 ? 0 : before.size() + 1 + rng() % 12;
    const auto wait_at_most = std::chrono::milliseconds(cycle == 0 ? 0 : 20 + rng() % 200);
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      std::vector<Row> now;
      Rows(ReadFile(out), jsonl, &now);
      if (now.size() >= want || std::chrono::steady_clock::now() - started >= wait_at_most) break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no progress";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    child.Signal(SIGKILL);
    cli_test::Outcome o = child.Wait(10000);
    ASSERT_FALSE(o.timed_out);
    if (o.signal == SIGKILL) {
      ++kills;
    } else {
      ASSERT_EQ(o.exit_code, 0) << o.err;  // it was done before the kill
      finished = true;
    }
    // Whatever the moment, the file is whole rows in input order, each the
    // same as the uninterrupted run's.
    std::vector<Row> rows;
    ASSERT_TRUE(Rows(ReadFile(out), jsonl, &rows));
    ASSERT_LE(rows.size(), expected.size());
    for (size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(rows[i], expected[i]) << "row " << i;
  }
  EXPECT_GE(kills, 3);
  cli_test::Outcome rest = cli_test::Run(kBinary, Args(out, true), Env(), "", 60000);
  ASSERT_EQ(rest.exit_code, 0) << rest.err;
  std::vector<Row> rows;
  ASSERT_TRUE(Rows(ReadFile(out), jsonl, &rows));
  ASSERT_EQ(rows.size(), expected.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i], expected[i]) << "row " << i;
  // Nothing after the last row: no torn rest, no second copy.
  const std::string text = ReadFile(out);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The journal of the finished rows has done its work.
  EXPECT_FALSE(std::filesystem::exists(out + ".journal"));
  RecordProperty("kills", kills);
}

INSTANTIATE_TEST_SUITE_P(Formats, ResumeFaults, testing::Values(kCsv, kJsonl, kCsvWithLog),
                         [](const testing::TestParamInfo<Form>& p) {
                           return p.param == kCsv ? "Csv" : p.param == kJsonl ? "JsonLines" : "CsvWithLog";
                         });

#endif  // AMBRELLE_HAVE_WORLD

}  // namespace
