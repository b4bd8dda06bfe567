// ambrelle against a small world of real servers: NSD serving the zone in
// tests/real/verdict_dns, a private Postfix (tests/real/postfix_verdicts:
// mailboxes, a catch-all domain, full mailboxes, policy refusals at RCPT)
// with postgrey greylisting grey.test through Postfix's policy service.
// Every row's result and reason are compared with what the address really
// is; the share of right rows is printed. Skipped where a server is missing
// or cannot be started (Postfix needs root).
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/subprocess.h"
#include "tests/real/support/dns_servers.h"
#include "tests/real/support/loopback.h"
#include "tests/real/support/postfix_server.h"
#include "tests/real/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// postgrey on 127.0.0.1:port with a short delay, run as nobody (as root).
class Postgrey {
 public:
  // Gives an empty string once postgrey accepts connections, otherwise the reason it could not
  // start, which the test uses as its skip message.
  std::string Start(int delay_s) {
    if (access("/usr/sbin/postgrey", X_OK) != 0) return "postgrey is not installed";
    port_ = real_servers::FreeTcpPort();
    if (port_ == 0) return "no free loopback port";
    const fs::path root = dir_.path();
    // Sets the folder to mode 0755. Run as root, postgrey switches to nobody, who must be able to
    // pass through this folder to reach db.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(root / "db");
    // An empty file stands in for both of postgrey's whitelists, so its default lists cannot let a
    // client or recipient past greylisting.
    std::ofstream(root / "empty").close();
    std::string user = "nobody", group = "nogroup";
    // Only root can hand the database folder to another user. Otherwise postgrey runs as the
    // current user and group, who own the folder already.
    if (geteuid() == 0) {
      passwd* pw = getpwnam(user.c_str());
      struct group* gr = getgrnam(group.c_str());
      if (pw == nullptr || gr == nullptr || chown((root / "db").c_str(), pw->pw_uid, gr->gr_gid) != 0)
        return "cannot hand the database folder to nobody";
    } else {
      user = getpwuid(geteuid())->pw_name;
      group = getgrgid(getegid())->gr_name;
    }
    const std::string empty = (root / "empty").string();
    // A count of 0 turns off automatic whitelisting, so earlier successful deliveries do not
    // exempt the client. The test searches the logs for the start of the greylist text, so the two
    // must be changed together.
    if (!process_.Start({"/usr/sbin/postgrey", "--inet=127.0.0.1:" + std::to_string(port_),
                         "--delay=" + std::to_string(delay_s), "--dbdir=" + (root / "db").string(),
                         "--user=" + user, "--group=" + group, "--whitelist-clients=" + empty,
                         "--whitelist-recipients=" + empty, "--auto-whitelist-clients=0",
                         "--greylist-text=Greylisted for %s seconds", "--hostname=localhost"},
                        (root / "postgrey.log").string()))
      return "cannot start postgrey";
    // A started process is not yet a listening one; Postfix must find the policy service there
    // when the first recipient is checked.
    if (!process_.WaitReady([this] { return real_servers::AcceptsTcp(port_); }, std::chrono::seconds(10)))
      return "postgrey does not listen";
    return "";
  }
  // Holds the real port only after Start; before that it is 0.
  int port() const { return port_; }
  // The body runs before the members are destroyed, so postgrey is told to stop while its database
  // folder still exists.
  ~Postgrey() { process_.Stop(std::chrono::seconds(5)); }

 private:
  // Declared before process_, and so destroyed after it.
  orblib_test::TempDir dir_{"orblib-postgrey"};
  real_servers::ServerProcess process_;
  int port_ = 0;
};

struct Truth {
  std::string address;
  std::string result;  // the code word
  std::string reason;
};

TEST(RealVerdictWorld, RowsAreRightOnRealServers) {
  real_servers::DnsServers dns(ORBLIB_REAL_VERDICT_DNS_DIR);
  std::string error = dns.Start(false);
  if (!error.empty()) GTEST_SKIP() << error;
  // Asked before postgrey is started, so that a machine without a usable Postfix skips early.
  if (std::string why = real_servers::PostfixServer::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  Postgrey postgrey;
  // The delay of 2 seconds must stay below the --retry-after of 3 given further down, or the
  // second attempt at grey.test would be put off as well.
  error = postgrey.Start(2);
  if (!error.empty()) GTEST_SKIP() << error;
  // postgrey must be running by now, since its port goes into the Postfix configuration in place
  // of the marker.
  real_servers::PostfixServer postfix("postfix_verdicts", {{"@POLICY_PORT@", std::to_string(postgrey.port())}});
  error = postfix.Start();
  if (!error.empty()) GTEST_SKIP() << error;

  const std::vector<Truth> truth = {
      {"anna@shop.test", "exist", "mailbox_exists"},
      {"Bob <bob@shop.test>", "exist", "mailbox_exists"},
      {"carl@shop.test", "not_exist_smtp", "mailbox_missing"},
      {"dora@shop.test", "not_exist_smtp", "mailbox_missing"},
      {"\"accounts\"@shop.test", "exist", "mailbox_exists"},
      {"x1@catch.test", "exist", "catch_all"},
      {"x2@catch.test", "exist", "catch_all"},
      {"sales@catch.test", "exist", "catch_all"},
      {"fred@full.test", "unknown", "mailbox_full"},
      {"frida@full.test", "unknown", "mailbox_full"},
      {"ghost@full.test", "not_exist_smtp", "mailbox_missing"},
      {"pat@policy.test", "unknown", "sender_blocked"},
      {"paul@policy.test", "unknown", "sender_blocked"},
      {"peter@policy.test", "unknown", "sender_blocked"},
      {"dyn@policy.test", "unknown", "dynamic_ip"},
      {"nobody@policy.test", "not_exist_smtp", "mailbox_missing"},
      {"gina@grey.test", "exist", "mailbox_exists"},  // after postgrey's delay
      {"ghost@grey.test", "not_exist_smtp", "mailbox_missing"},
      {".anna@shop.test", "bad_syntax", "syntax"},
      {"anna..berg@shop.test", "bad_syntax", "syntax"},
      {"anna.@shop.test", "bad_syntax", "syntax"},
      {std::string(65, 'a') + "@shop.test", "bad_syntax", "syntax"},
      {"anna:berg@shop.test", "bad_syntax", "syntax"},
      {"someone@nullmx.test", "not_exist_dns", "null_mx"},
      {"someone@none.test", "not_exist_dns", "no_domain"},
  };
  std::string input;
  for (const Truth& t : truth) input += t.address + "\n";

  orblib_test::TempDir home("ambrelle-verdict-home");
  // A fresh configuration folder keeps the settings of whoever runs the test out of the result.
  std::map<std::string, std::string> env = {{"ORBLIB_CONFIG_DIR", home.path().string()}, {"LC_ALL", "C"}};
  for (const char* grouping : {"--group", "--no-group"}) {
    // One retry after 3 seconds is what turns gina's greylisted reply into "exist". Both groupings
    // get the same input and must give the same verdicts.
    cli_test::Outcome o = cli_test::Run(
        AMBRELLE_BINARY,
        {"verify", "--quiet", grouping, "--format", "jsonl", "--log", "--dns", dns.nsd_spec(), "--smtp-port",
         std::to_string(postfix.port()), "--set", "YourEmail=verifier@client.test", "--retry-after", "3",
         "--retries", "1", "--threads", "4"},
        env, input, 60000);
    ASSERT_EQ(o.exit_code, 0) << o.err;
    std::vector<nlohmann::json> rows;
    std::stringstream lines(o.out);
    for (std::string line; std::getline(lines, line);) rows.push_back(nlohmann::json::parse(line));
    // Fatal, because the loop below indexes truth by row number.
    ASSERT_EQ(rows.size(), truth.size()) << o.out;
    size_t right = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
      const bool ok = rows[i]["result"] == truth[i].result && rows[i]["reason"] == truth[i].reason;
      // Adds 1 for a right row and 0 for a wrong one. The check after it is not fatal, so the
      // share printed covers the whole table: 24 of 25 would show as 96.0%.
      right += ok;
      EXPECT_TRUE(ok) << grouping << " " << truth[i].address << ": " << rows[i]["result"] << " "
                      << rows[i]["reason"] << " " << rows[i]["comment"];
    }
    std::printf("verdict world (%s): %zu of %zu rows right (%.1f%%)\n", grouping, right, rows.size(),
                100.0 * static_cast<double>(right) / static_cast<double>(rows.size()));
    // In the first run the greylisted address was asked twice, and its
    // row's log holds both attempts (postgrey passes it from then on).
    const std::string grey_log = rows[16]["log"];
    // Only the first run can show this: the same postgrey serves both runs and remembers the
    // sender and recipient, so in the second the address is accepted at once.
    if (std::string(grouping) == "--group") {
      EXPECT_NE(grey_log.find("Greylisted for"), std::string::npos) << grey_log;
      EXPECT_NE(grey_log.find("------"), std::string::npos) << grey_log;
    }
    // The catch-all domain was probed, and the probe is in a log.
    EXPECT_NE(o.out.find("RCPT TO:<zz"), std::string::npos);
  }
}

}  // namespace
