// `ambrelle serve` as a user runs it: the built program in a child process
// with its own settings and data folders, against a simulated mail world in
// this process. Killed with SIGKILL in the middle of a job, stopped with
// SIGTERM, started again: every row is there exactly once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "cli/output.h"
#include "service/sqlite_job_store.h"
#include "sim/world/mail_world.h"
#include "tests/cli/subprocess.h"
#include "tests/service/service_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text_file.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinary = AMBRELLE_BINARY;

int FreePort() { return orblib_test::FreeLoopbackPort(); }

// gtest builds a new fixture for each test, so every test has its own world, folders and port,
// while the children started within one test share them. That is what lets a second child find the
// first one's token and jobs.
class ServeTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(world_.Start(service_test::TestWorld(), mailsim::ServerOptions{}, &error)) << error;
  }
  // Both folders lie in the scratch folder, so a child reads and writes no settings or jobs of the
  // person running the tests. Token() and Stored() rely on these same paths.
  std::map<std::string, std::string> Env() const {
    return {{"ORBLIB_CONFIG_DIR", dir_.File("settings")}, {"XDG_DATA_HOME", dir_.File("data")},
            {"LC_ALL", "C"}, {"LANG", "C"}};
  }
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"serve", "--listen", "127.0.0.1:" + std::to_string(port_), "--dns",
                                     world_.dns_endpoint(), "--smtp-port", std::to_string(world_.smtp_port()),
                                     "--threads", "8",
                                     // The RCPT counts below are the lists' own: no catch-all probes.
                                     "--no-catch-all-probe"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  // Starts the service and waits until it answers.
  std::unique_ptr<cli_test::Child> Start(std::vector<std::string> extra = {}) {
    auto child = std::make_unique<cli_test::Child>(kBinary, Args(extra), Env(), "");
    // Up to 500 tries with 10 ms between them, so about five seconds when connections are refused
    // at once.
    for (int i = 0; i < 500; ++i) {
      httplib::Client c("127.0.0.1", port_);
      auto r = c.Get("/healthz");
      if (r && r->status == 200) return child;
      std::this_thread::sleep_for(10ms);
    }
    // Not fatal: the child is still returned, so the caller goes on and can signal and wait for
    // it.
    ADD_FAILURE() << "the service did not answer";
    return child;
  }
  // Reads the file anew on each call, so Auth() follows a renewed token. A test that needs the old
  // one must keep a copy.
  std::string Token() const {
    std::string text = orblib_test::ReadFile(dir_.File("settings") + "/service-token");
    return text.substr(0, text.find('\n'));
  }
  httplib::Headers Auth() const { return {{"Authorization", "Bearer " + Token()}}; }
  // Gives a null value when there is no answer and a discarded one when the body is no JSON; the
  // polling loops see neither as done.
  json GetJob(const std::string& id) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/v1/jobs/" + id, Auth());
    return r ? json::parse(r->body, nullptr, false) : json();
  }
  // Stored rows of the job, read from the database file itself.
  ambrelle::service::JobInfo Stored(const std::string& id) {
    // Opens the database in this process, so the tests call it after the child has ended. If
    // opening or lookup fails, the test is marked failed and a default JobInfo comes back.
    std::string error;
    auto store = ambrelle::service::SqliteJobStore::Open(dir_.File("data") + "/ambrelle/jobs.sqlite", &error);
    ambrelle::service::JobInfo info;
    EXPECT_TRUE(store && store->GetJob(id, false, &info)) << error;
    return info;
  }
  // Counts since the world started, across all children; to measure one stretch, take the
  // difference of two readings.
  uint64_t Rcpt() const { return world_.counters().command(mailsim::Verb::kRcpt); }

  mailsim::MailWorld world_;
  orblib_test::TempDir dir_{"service-serve"};
  // Chosen once per test, so a client made for the first child also reaches those started later.
  int port_ = FreePort();
};

TEST_F(ServeTest, TokenMadeOnceShownOnceAndRenewed) {
  auto first = Start();
  first->Signal(SIGTERM);
  cli_test::Outcome o = first->Wait(20000);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  std::string token = Token();
  ASSERT_EQ(token.size(), 64u);
  // Its output is no terminal: the secret stays out of it, the file is named.
  EXPECT_EQ(o.out.find(token), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(dir_.File("settings") + "/service-token"), std::string::npos) << o.out;
  EXPECT_NE(o.err.find("serving on http://127.0.0.1:" + std::to_string(port_) + "/"), std::string::npos) << o.err;
  struct stat st {};
  ASSERT_EQ(stat((dir_.File("settings") + "/service-token").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Not shown again; the old token works, none does not.
  auto second = Start();
  httplib::Client c("127.0.0.1", port_);
  EXPECT_EQ(c.Get("/v1/jobs", Auth())->status, 200);
  EXPECT_EQ(c.Get("/v1/jobs")->status, 401);
  // Renewed by another process: the running service takes the new one.
  cli_test::Outcome renewed = cli_test::Run(kBinary, {"serve", "--new-token"}, Env());
  EXPECT_EQ(renewed.exit_code, 0) << renewed.err;
  std::string fresh = Token();
  EXPECT_NE(fresh, token);
  EXPECT_EQ(renewed.out, fresh + "\n");
  int status = 0;
  // The running service may take a moment to notice the new file: 40 tries with 50 ms between them
  // give it about two seconds.
  for (int i = 0; i < 40 && status != 200; ++i) {
    status = c.Get("/v1/jobs", httplib::Headers{{"Authorization", "Bearer " + fresh}})->status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(c.Get("/v1/jobs", httplib::Headers{{"Authorization", "Bearer " + token}})->status, 401);
  second->Signal(SIGTERM);
  o = second->Wait(20000);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(ServeTest, NoAuthOnlyOnLoopbackAndBadOptions) {
  // Each of these must end with exit code 2 instead of serving: two addresses off loopback without
  // a token, an address without a port, a negative number of days and a list limit of zero.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"serve", "--no-auth", "--listen", "0.0.0.0:0"},
        {"serve", "--no-auth", "--listen", "192.0.2.1:8080"}, {"serve", "--listen", "nowhere"},
        {"serve", "--keep-days", "-1"}, {"serve", "--max-list", "0"}}) {
    cli_test::Outcome o = cli_test::Run(kBinary, args, Env());
    EXPECT_EQ(o.exit_code, 2) << args[2] << ": " << o.err;
    EXPECT_EQ(o.err.substr(0, 10), "ambrelle: ") << o.err;
  }
  // On loopback it serves without a token, and makes none.
  auto child = Start({"--no-auth"});
  httplib::Client c("127.0.0.1", port_);
  EXPECT_EQ(c.Get("/v1/jobs")->status, 200);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20000).exit_code, 0);
  // access() returns 0 when the file exists. Checked after the child has ended, so a token written
  // late would show too; the refused runs above used the same folder.
  EXPECT_NE(access((dir_.File("settings") + "/service-token").c_str(), F_OK), 0);
}

TEST_F(ServeTest, KilledStoppedAndStartedAgainEveryRowOnce) {
  constexpr int kLines = 64;
  std::string list;
  for (int i = 0; i < kLines; ++i) list += "u" + std::to_string(i % 50) + (i % 4 ? "@slow.test\n" : "@good.test\n");
  auto child = Start({"--no-group"});
  httplib::Client c("127.0.0.1", port_);
  auto made = c.Post("/v1/jobs", Auth(), list, "text/plain");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  std::string id = json::parse(made->body)["id"];

  // SIGKILL once some rows are stored.
  for (int i = 0; i < 1000 && GetJob(id)["done"].get<long>() < 8; ++i) std::this_thread::sleep_for(2ms);
  child->Signal(SIGKILL);
  // SIGKILL can't be caught, so the child runs no shutdown code: what Stored() finds next was
  // written while the job ran.
  EXPECT_EQ(child->Wait(10000).signal, SIGKILL);
  ambrelle::service::JobInfo after_kill = Stored(id);
  EXPECT_GE(after_kill.done, 8);
  ASSERT_LT(after_kill.done, kLines) << "finished before the kill: make the world slower";
  // Read once the first child is gone, so the difference taken at the end covers the second and
  // third child.
  uint64_t rcpt = Rcpt();

  // Started again: it goes on; then SIGTERM with no time to finish.
  child = Start({"--no-group", "--stop-wait", "0"});
  // Waits for eight rows more than the kill left, so 10 stored rows mean waiting for 18. This
  // proves that the second child made progress of its own.
  for (int i = 0; i < 1000 && GetJob(id)["done"].get<long>() < after_kill.done + 8; ++i)
    std::this_thread::sleep_for(2ms);
  child->Signal(SIGTERM);
  cli_test::Outcome o = child->Wait(20000);
  EXPECT_EQ(o.exit_code, 0) << o.err;
  EXPECT_NE(o.err.find("1 continued"), std::string::npos) << o.err;
  ambrelle::service::JobInfo after_stop = Stored(id);
  // A stop must not end the job: it stays kRunning in the store, and the third child takes it up
  // from there.
  EXPECT_EQ(after_stop.state, ambrelle::service::JobState::kRunning);
  EXPECT_GT(after_stop.done, after_kill.done);

  // And to the end.
  child = Start({"--no-group"});
  json job;
  for (int i = 0; i < 2000; ++i) {
    job = GetJob(id);
    if (job["state"] == "done") break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["done"], kLines);
  EXPECT_EQ(job["by_result"]["exist"], kLines);
  // What was stored before a stop was never asked again: at most the
  // checks running at the SIGTERM were asked twice.
  EXPECT_LE(Rcpt() - rcpt, static_cast<uint64_t>(kLines - after_kill.done + 8));
  auto csv = c.Get("/v1/jobs/" + id + "/results?format=csv", Auth());
  ASSERT_TRUE(csv);
  std::stringstream s(csv->body);
  std::string line;
  // Skips the header line, which has no row number for stoi.
  std::getline(s, line);
  std::vector<int> numbers;
  while (std::getline(s, line)) {
    std::vector<std::string> fields;
    ASSERT_TRUE(ambrelle::SplitCsvRecord(line, &fields));
    numbers.push_back(std::stoi(fields[0]));
    EXPECT_EQ(fields[2], "Exist") << line;
  }
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kLines));
  // With the size already known to be 64, this shows that no row is missing, doubled or out of
  // order: 1, 2, 2 would fail at the third place, where 3 is due.
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(numbers[static_cast<size_t>(i)], i + 1);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20000).exit_code, 0);
}

TEST_F(ServeTest, OldJobsAreRemovedAfterTheirDays) {
  auto child = Start();
  httplib::Client c("127.0.0.1", port_);
  auto made = c.Post("/v1/jobs", Auth(), "alice@good.test\n", "text/plain");
  ASSERT_EQ(made->status, 201);
  std::string id = json::parse(made->body)["id"];
  json job;
  // job starts as null, and looking up "state" in it gives null, not "done", so the first pass
  // always asks.
  for (int i = 0; i < 500 && job["state"] != "done"; ++i) {
    job = GetJob(id);
    if (job["state"] != "done") std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(job["state"], "done");
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(20000).exit_code, 0);
  // A start keeps a job of today with --keep-days 1, and removes it when it
  // finished two days ago.
  child = Start({"--keep-days", "1"});
  EXPECT_EQ(GetJob(id)["state"], "done");
  child->Signal(SIGTERM);
  ASSERT_EQ(child->Wait(20000).exit_code, 0);
  {
    std::string error;
    auto store = ambrelle::service::SqliteJobStore::Open(dir_.File("data") + "/ambrelle/jobs.sqlite", &error);
    ASSERT_TRUE(store) << error;
    // A cutoff of 0 lies before any real finish time, so nothing may be removed. The block closes
    // this store before the database is opened directly below.
    EXPECT_EQ(store->RemoveFinishedBefore(0), 0);
  }
  std::string db = dir_.File("data") + "/ambrelle/jobs.sqlite";
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // Finish times are in seconds, so this moves them back 172800 s, two days, past the one day
  // kept. No WHERE is needed, as the test made a single job.
  EXPECT_EQ(sqlite3_exec(handle, "UPDATE jobs SET finished = finished - 2 * 86400", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(handle);
  child = Start({"--keep-days", "1"});
  // Asked once, without polling: the old job must be gone by the time the service answers.
  EXPECT_EQ(c.Get("/v1/jobs/" + id, Auth())->status, 404);
  child->Signal(SIGTERM);
  EXPECT_EQ(child->Wait(20000).exit_code, 0);
}

TEST(SystemdUnits, VerifyWhereAvailable) {
  // command -v fails when the tool is not on the path, and the test is then skipped, not failed.
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  orblib_test::TempDir dir("service-units");
  for (const char* unit : {"ambrelle.service", "user/ambrelle.service"}) {
    std::string text = orblib_test::ReadFile(std::string(AMBRELLE_SOURCE_DIR) + "/docs/systemd/" + unit);
    ASSERT_FALSE(text.empty()) << unit;
    // Unprivileged, and a soft stop that systemd waits for.
    EXPECT_EQ(text.find("User=root"), std::string::npos);
    EXPECT_NE(text.find("KillSignal=SIGTERM"), std::string::npos);
    size_t at = text.find("/usr/bin/ambrelle");
    ASSERT_NE(at, std::string::npos);
    // systemd-analyze verify also complains about a program that does not exist, so the installed
    // path gives way to the built binary. Only the first occurrence is replaced.
    text.replace(at, std::string("/usr/bin/ambrelle").size(), kBinary);
    // Both units have the same file name, so the user one gets another name in the shared scratch
    // folder.
    std::string path = dir.File(std::string(unit).find("user") == 0 ? "ambrelle-user.service" : "ambrelle.service");
    orblib_test::WriteFile(path, text);
    int rc = std::system(("systemd-analyze verify --man=no '" + path + "' >" + dir.File("log") + " 2>&1").c_str());
    EXPECT_EQ(rc, 0) << unit << ": " << orblib_test::ReadFile(dir.File("log"));
  }
  // Asked of the system unit alone; the user unit is not held to it.
  EXPECT_NE(orblib_test::ReadFile(std::string(AMBRELLE_SOURCE_DIR) + "/docs/systemd/ambrelle.service").find("DynamicUser=yes"),
            std::string::npos);
}

}  // namespace
