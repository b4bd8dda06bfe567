// One ambrelle run against real servers from Debian on loopback: NSD with
// the zone of tests/records_check/real and a private Postfix with the SMTP tests'
// configuration (alice and bob exist, grey is greylisted, everyone else is
// unknown). Skipped where a server is missing or cannot start (Postfix
// needs root).
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli/output.h"
#include "tests/cli/subprocess.h"
#include "tests/real/support/dns_servers.h"
#include "tests/real/support/postfix_server.h"
#include "tests/support/temp_dir.h"

namespace {

// The SMTP part of a log (from "Check via" on: whether the DNS part came
// from the cache depends on which check of a domain ran first) without the
// greeting exchange: the HELO line and its reply, or the EHLO line and its
// reply of several lines, and without RSET, its reply and QUIT: ambrelle
// keeps a session for the next group of the exchanger, which then begins
// with RSET, and ends it with QUIT when the run is over.
std::string WithoutGreeting(const std::string& log) {
  size_t smtp = log.find("Check via");
  std::stringstream in(smtp == std::string::npos ? log : log.substr(smtp));
  std::string line, out;
  int skip = 0;  // 1: the HELO reply's one line; 2: up to the EHLO reply's last line
  while (std::getline(in, line)) {
    if (skip == 1) {
      skip = 0;
      continue;
    }
    if (line == "QUIT") continue;
    if (line == "RSET") {
      skip = 1;
      continue;
    }
    if (skip == 2) {
      if (line.find("250 ") != std::string::npos) skip = 0;
      continue;
    }
    if (line.find("HELO ") != std::string::npos) {
      skip = 1;
      continue;
    }
    if (line.find("EHLO ") != std::string::npos) {
      skip = 2;
      continue;
    }
    out += line + "\n";
  }
  return out;
}

TEST(RealStackTest, VerifyAgainstNsdAndPostfix) {
  real_servers::DnsServers dns(ORBLIB_REAL_DNS_DIR);
  std::string error = dns.Start(false);
  if (!error.empty()) GTEST_SKIP() << error;
  real_servers::PostfixServer postfix;
  error = postfix.Start();
  if (!error.empty()) GTEST_SKIP() << error;

  orblib_test::TempDir home("ambrelle-real-home");
  std::map<std::string, std::string> env = {{"ORBLIB_CONFIG_DIR", home.path().string()}, {"LC_ALL", "C"}};
  const std::string input =
      "Alice <alice@orblib.test>\r\n"
      "carol@orblib.test\r\n"
      "grey@orblib.test\r\n"
      "nobody@gone.test\r\n"
      "bob@orblib.test\r\n"
      "no address\r\n";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"alice@orblib.test", "Exist"},      {"carol@orblib.test", "Not exist (SMTP)"},
      {"grey@orblib.test", "Unknown"},     {"nobody@gone.test", "Not exist (DNS)"},
      {"bob@orblib.test", "Exist"},        {"no address", "Bad syntax"}};
  for (const char* grouping : {"--group", "--no-group"}) {
   std::vector<std::vector<std::string>> classic_rows;
   for (const char* dialogue : {"--classic-dialogue", "--quiet"}) {
    cli_test::Outcome o = cli_test::Run(
        AMBRELLE_BINARY,
        {"verify", "--quiet", grouping, dialogue, "--dns", dns.nsd_spec(), "--smtp-port",
         std::to_string(postfix.port()), "--set", "YourEmail=verifier@client.test", "--log", "--retries", "0", "--no-catch-all-probe"},
        env, input, 60000);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<std::string> lines;
    std::stringstream s(o.out);
    std::string line, record;
    // Rows with a log span several lines inside quotes.
    std::vector<std::vector<std::string>> rows;
    bool header = true;
    while (std::getline(s, line)) {
      record += record.empty() ? line : "\n" + line;
      std::vector<std::string> fields;
      if (!ambrelle::SplitCsvRecord(record, &fields)) continue;
      if (!header) rows.push_back(fields);
      header = false;
      record.clear();
    }
    ASSERT_EQ(rows.size(), expected.size()) << o.out;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][1], expected[i].first) << grouping;
      EXPECT_EQ(rows[i][2], expected[i].second) << grouping << " " << rows[i][1] << ": " << rows[i][3];
    }
    const std::vector<std::string> reasons = {"mailbox_exists", "mailbox_missing", "greylisted",
                                              "no_domain",      "mailbox_exists",  "syntax"};
    for (size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i][9], reasons[i]) << grouping << " " << rows[i][1];
    // The dialogue ends before any message: never DATA; the classic one
    // with RSET and QUIT after each group.
    EXPECT_EQ(o.out.find("DATA"), std::string::npos);
    if (classic_rows.empty()) {
      EXPECT_NE(rows[0].back().find("QUIT"), std::string::npos) << rows[0].back();  // the log is last
      EXPECT_EQ(rows[0].back().find("EHLO "), std::string::npos) << rows[0].back();
      classic_rows = rows;
      continue;
    }
    // ambrelle's own dialogue (EHLO, PIPELINING with Postfix) gives the same
    // results, comments and logs but for the greeting. (Without catch-all
    // probes: their random local parts would differ from run to run.)
    EXPECT_NE(rows[0].back().find("EHLO "), std::string::npos) << rows[0].back();
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i][2], classic_rows[i][2]) << grouping << " " << rows[i][1];
      EXPECT_EQ(rows[i][3], classic_rows[i][3]) << grouping << " " << rows[i][1];
      EXPECT_EQ(WithoutGreeting(rows[i].back()), WithoutGreeting(classic_rows[i].back()))
          << grouping << " " << rows[i][1];
    }
   }
  }
}

}  // namespace
