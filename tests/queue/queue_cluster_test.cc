// `ambrelle serve --queue --db` with `ambrelle worker` processes, as a
// deployment runs them: the built program in child processes, a private
// PostgreSQL and RabbitMQ on loopback (started once for the whole program;
// RabbitMQ takes seconds to boot) and a simulated mail world in this
// process. Each test has its own database and broker queue.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <thread>

#include "cli/output.h"
#include "sim/world/mail_world.h"
#include "tests/cli/subprocess.h"
#include "tests/service/service_fixture.h"
#include "tests/support/loopback_port.h"
#include "tests/support/temp_dir.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kBinary = AMBRELLE_BINARY;

int FreePort() { return orblib_test::FreeLoopbackPort(); }

// Whether nothing holds TCP port `port` of 127.0.0.1 right now.
bool PortFree(int port) {
  // The port is tested by binding to it without listening. The answer holds only for this moment,
  // since the socket is closed before returning. A socket that cannot be made counts as a port in
  // use.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return free;
}

// `count` free ports in a row below the kernel's ephemeral range, for the
// servers of this program. Ports the kernel hands out to the sockets of
// tests running beside this one come from that range, so a port chosen
// here is not taken by one of them between the choice and the server's
// start (the broker's distribution port, its port + 1, was).
int FreePortsBelowEphemeral(int count) {
  std::random_device seed;
  std::mt19937 pick(seed());
  // The bounds are inclusive. With count 4 the highest start is 31996 and the last port 31999,
  // below 32768, where Linux starts its ephemeral range by default.
  std::uniform_int_distribution<int> base(20000, 32000 - count);
  for (int tries = 0; tries < 200; ++tries) {
    int first = base(pick);
    bool all = true;
    // Stops at the first port in use; the row is then given up and a new random start is drawn.
    for (int i = 0; i < count && all; ++i) all = PortFree(first + i);
    if (all) return first;
  }
  return FreePort();
}

// True only when the shell could be run and the command exited with 0.
bool Shell(const std::string& command) { return std::system(command.c_str()) == 0; }

// The two servers, for every test of this program.
class Peers {
 public:
  // A function-local static: the servers start at the first call, which comes from the first
  // SetUp, and are stopped by the destructor when the program ends.
  static Peers& Get() {
    static Peers peers;
    return peers;
  }
  // Empty when both servers are up; otherwise the reason, which SetUp shows when it skips a test.
  const std::string& missing() const { return missing_; }
  int pg_port() const { return pg_port_; }
  int amqp_port() const { return amqp_port_; }
  // Start and stop use the same folder and ports each time, so processes that are already running
  // find the server at the same address after a restart.
  bool StartBroker() { return Shell(Script("rmq_up " + dir_.File("rmq") + " " + Ports())); }
  bool StopBroker() { return Shell(Script("rmq_down " + dir_.File("rmq"))); }
  bool StartDatabase() { return Shell(Script("pg_up " + dir_.File("pg") + " " + std::to_string(pg_port_))); }
  bool StopDatabase() { return Shell(Script("pg_down " + dir_.File("pg"))); }
  // `started_` makes a second call do nothing, which matters because both a failed start and the
  // destructor come here.
  void StopAll() {
    if (!started_) return;
    Shell(Script("rmq_down " + dir_.File("rmq") + " all"));
    StopDatabase();
    started_ = false;
  }

 private:
  Peers() {
    struct stat st {};
    // Run through the shell for the sake of the glob, as the version directory in the path is not
    // known.
    bool have_pg = Shell("ls /usr/lib/postgresql/*/bin/initdb >/dev/null 2>&1");
    if (!have_pg) missing_ = "PostgreSQL server binaries missing (Debian package postgresql)";
    else if (stat("/usr/lib/rabbitmq/bin/rabbitmq-server", &st) != 0) missing_ = "rabbitmq-server missing";
    else if (!Shell("command -v epmd >/dev/null")) missing_ = "epmd missing (Erlang)";
    if (!missing_.empty()) return;
    chmod(dir_.path().c_str(), 0755);  // the database runs as nobody when we are root
    // The broker uses its port and the next one (its distribution port).
    int first = FreePortsBelowEphemeral(4);
    amqp_port_ = first;
    epmd_port_ = first + 2;
    pg_port_ = first + 3;
    // Set before the first start, so that StopAll also cleans up when PostgreSQL came up and the
    // broker did not.
    started_ = true;
    if (!StartDatabase()) missing_ = "could not start PostgreSQL: see " + dir_.File("pg");
    else if (!StartBroker()) missing_ = "could not start RabbitMQ: see " + dir_.File("rmq");
    // Missing programs only lead to skipped tests, but servers that are installed and do not start
    // are a failure. It is recorded once, here, and the tests are then skipped through missing_.
    if (!missing_.empty()) {
      ADD_FAILURE() << missing_;
      StopAll();
    }
  }
  ~Peers() { StopAll(); }
  std::string Ports() const { return std::to_string(amqp_port_) + " " + std::to_string(epmd_port_); }
  static std::string Script(const std::string& args) { return std::string("bash ") + PEERS_SCRIPT + " " + args; }

  // Members are destroyed after the destructor body has run, so the servers are stopped while
  // their folder still exists.
  orblib_test::TempDir dir_{"queue-peers"};
  std::string missing_;
  int pg_port_ = 0, amqp_port_ = 0, epmd_port_ = 0;
  bool started_ = false;
};

// Runs SQL on the test's server; the first row's first column.
std::string Sql(const std::string& db, const std::string& sql) {
  std::string conninfo = "host=127.0.0.1 port=" + std::to_string(Peers::Get().pg_port()) + " user=postgres dbname=" + db;
  PGconn* conn = PQconnectdb(conninfo.c_str());
  // Stays in place when the connection or the statement fails, and also when a query returns no
  // rows. A command without a result set gives "", which is how SetUp recognises a created
  // database.
  std::string out = "(failed)";
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* r = PQexec(conn, sql.c_str());
    // PQgetvalue points into the result, so the text is copied into `out` before PQclear frees it.
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0) out = PQgetvalue(r, 0, 0);
    else if (PQresultStatus(r) == PGRES_COMMAND_OK) out = "";
    PQclear(r);
  }
  // libpq wants PQfinish even for a connection that failed, so this stands outside the status
  // check.
  PQfinish(conn);
  return out;
}

class ClusterTest : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on without its
    // servers.
    if (!Peers::Get().missing().empty()) GTEST_SKIP() << Peers::Get().missing();
    std::string error;
    ASSERT_TRUE(world_.Start(service_test::TestWorld(), mailsim::ServerOptions{}, &error)) << error;
    // A database and a queue of its own: "t<pid>_<n>".
    static int tests = 0;
    // The process id keeps parallel runs apart and the counter keeps the tests of one run apart.
    // The name starts with a lower-case letter and has only digits and an underscore after it, so
    // it needs no quoting in SQL or in the URL.
    name_ = "t" + std::to_string(getpid()) + "_" + std::to_string(++tests);
    ASSERT_EQ(Sql("postgres", "CREATE DATABASE " + name_), "");
  }
  std::map<std::string, std::string> Env() const {
    // The broker's password comes from the environment, never an argument.
    return {{"ORBLIB_CONFIG_DIR", dir_.File("settings")}, {"XDG_DATA_HOME", dir_.File("data")},
            {"LC_ALL", "C"}, {"LANG", "C"}, {"AMBRELLE_QUEUE_PASSWORD", "guest"}};
  }
  // Points a command at the simulated DNS and SMTP servers. Workers and the plain verify run both
  // get these options, so they see the same mail world.
  std::vector<std::string> Engine(std::vector<std::string> args) const {
    for (const std::string& a : {std::string("--dns"), world_.dns_endpoint(), std::string("--smtp-port"),
                                 std::to_string(world_.smtp_port())})
      args.push_back(a);
    return args;
  }
  // Adds the broker, database and queue of this test. Service and workers must share all three, or
  // the workers would wait on a queue that nobody fills. The broker URL names the user only; Env
  // carries the password.
  std::vector<std::string> Links(std::vector<std::string> args) const {
    for (const std::string& a :
         {std::string("--queue"), "amqp://guest@127.0.0.1:" + std::to_string(Peers::Get().amqp_port()),
          std::string("--db"), "postgresql://postgres@127.0.0.1:" + std::to_string(Peers::Get().pg_port()) + "/" + name_,
          std::string("--queue-name"), name_})
      args.push_back(a);
    return Engine(args);
  }
  std::unique_ptr<cli_test::Child> StartService() {
    auto child = std::make_unique<cli_test::Child>(
        kBinary, Links({"serve", "--no-auth", "--listen", "127.0.0.1:" + std::to_string(port_), "--stop-wait", "2"}),
        Env(), "");
    // Up to 1000 tries with 10 ms between them, so a service that never answers is given at least
    // 10 seconds. A refused connection gives an empty result and just leads to the next try.
    for (int i = 0; i < 1000; ++i) {
      httplib::Client c("127.0.0.1", port_);
      auto r = c.Get("/healthz");
      if (r && r->status == 200) return child;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the service did not answer: " << child->Wait(1000).err;
    return child;
  }
  // Returns once the process is created, without waiting for it to reach the broker; the tests
  // notice its work through the progress of the job.
  std::unique_ptr<cli_test::Child> StartWorker(int threads) {
    return std::make_unique<cli_test::Child>(
        kBinary, Links({"worker", "--threads", std::to_string(threads), "--stop-wait", "5"}), Env(), "");
  }
  std::string Submit(const std::string& list) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/v1/jobs", list, "text/plain");
    EXPECT_TRUE(r && r->status == 201) << (r ? r->body : "no answer");
    return r ? json::parse(r->body, nullptr, false).value("id", "") : "";
  }
  json Job(const std::string& id) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/v1/jobs/" + id);
    // An unreachable service gives an empty object, so callers that read with value() get their
    // defaults and can keep polling while it is down.
    return r && r->status == 200 ? json::parse(r->body, nullptr, false) : json::object();
  }
  // Polls until `done` reaches `at_least` (state done when -1), at most
  // `limit`.
  json WaitFor(const std::string& id, long at_least, std::chrono::milliseconds limit) {
    // On a timeout the last state seen is returned and nothing is reported, so the caller has to
    // check the result itself.
    json job;
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      job = Job(id);
      // A count goes by "done" and may be passed between two polls, hence >=. With -1 only the
      // final state ends the wait.
      if (at_least < 0 ? job.value("state", "") == "done" : job.value("done", 0L) >= at_least) break;
      std::this_thread::sleep_for(20ms);
    }
    return job;
  }
  std::string Csv(const std::string& id) {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Get("/v1/jobs/" + id + "/results?format=csv");
    return r && r->status == 200 ? r->body : "";
  }
  // A stop by SIGTERM has to end in exit code 0. The 20 seconds leave room for the --stop-wait of
  // 2 or 5 given at the start. The error output must not show the broker login with its password.
  static void Stop(std::unique_ptr<cli_test::Child>& child) {
    child->Signal(SIGTERM);
    cli_test::Outcome o = child->Wait(20000);
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.err.find("guest:guest"), std::string::npos) << o.err;
  }

  mailsim::MailWorld world_;
  orblib_test::TempDir dir_{"queue-cluster"};
  std::string name_;
  // Chosen once per test, so a restarted service listens where the helpers above already look for
  // it.
  int port_ = FreePort();
};

// The lines of a CSV text after its header.
std::vector<std::string> Rows(const std::string& csv) {
  std::vector<std::string> rows;
  std::stringstream s(csv);
  std::string line;
  // Drops the header. The rest is split at newlines only, so this suits rows without a line break
  // inside a quoted field.
  std::getline(s, line);
  while (std::getline(s, line)) rows.push_back(line);
  return rows;
}

TEST_F(ClusterTest, ThreeWorkersGiveTheRowsOfOneVerify) {
  std::string list;
  // Two lines per round give 40, and the five rounds 0, 4, 8, 12 and 16 add four more each, so the
  // list has 60 lines. The extra ones bring in other outcomes, repeated addresses and a line that
  // is no address.
  for (int i = 0; i < 20; ++i) {
    list += "u" + std::to_string(i) + "@good.test\n";
    list += "nobody" + std::to_string(i) + "@good.test\n";
    if (i % 4 == 0) list += "x" + std::to_string(i) + "@all.test\nfred@full.test\nsomeone@nosuch.test\nnot an address\n";
  }
  auto service = StartService();
  std::vector<std::unique_ptr<cli_test::Child>> workers;
  for (int i = 0; i < 3; ++i) workers.push_back(StartWorker(2));
  std::string id = Submit(list);
  json job = WaitFor(id, -1, 30s);
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  // Fetched while the service is still up, because the results come over HTTP.
  std::vector<std::string> rows = Rows(Csv(id));
  for (auto& w : workers) Stop(w);
  Stop(service);

  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // program reads it.
  std::ofstream(dir_.File("list.txt")) << list;
  // The reference run takes the same engine options but no queue or database. It asks for a header
  // because Rows drops the first line of either text.
  cli_test::Outcome verify = cli_test::Run(kBinary, Engine({"verify", "--format", "csv", "--header", dir_.File("list.txt")}), Env());
  ASSERT_EQ(verify.exit_code, 0) << verify.err;
  std::vector<std::string> expected = Rows(verify.out);
  // Keeps the comparison below from passing on two empty or cut outputs.
  ASSERT_GT(expected.size(), 40u);
  // Compares the order as well: rows finished by different workers must come back in the order of
  // the list.
  EXPECT_EQ(rows, expected);
  EXPECT_EQ(Sql(name_, "SELECT count(*) FROM lines WHERE done"), std::to_string(expected.size()));
  // The counters have to add up to the number of rows; a batch counted twice would make the sum
  // larger.
  EXPECT_EQ(Sql(name_, "SELECT sum(n) FROM counts"), std::to_string(expected.size()));
}

TEST_F(ClusterTest, KilledWorkerAndRestartedServersLoseNoRowAndStoreNoneTwice) {
  // slow.test answers each command after kSlowMs: batches take long enough
  // to be cut in the middle.
  constexpr int kLines = 150;
  std::string list;
  // 150 lines over 50 addresses, so each address appears three times and every appearance must
  // keep a row of its own.
  for (int i = 0; i < kLines; ++i) list += "u" + std::to_string(i % 50) + "@slow.test\n";
  auto service = StartService();
  auto first = StartWorker(2);
  auto second = StartWorker(2);
  std::string id = Submit(list);
  json job = WaitFor(id, 10, 20s);
  ASSERT_GE(job.value("done", 0L), 10) << job.dump();
  // The kill has to come while work is still open; with all 150 lines done the rest of the test
  // would prove nothing.
  ASSERT_LT(job.value("done", 0L), kLines) << "too fast to cut a batch";

  // SIGKILL cannot be caught, so the worker has no chance to finish or hand back its batch. The
  // remaining worker must get those lines through the queue.
  first->Signal(SIGKILL);
  first->Wait(5000);
  ASSERT_TRUE(Peers::Get().StopBroker());
  ASSERT_TRUE(Peers::Get().StartBroker());
  // Read after the restart, so the progress asked for below cannot have been made before the
  // broker went down.
  long before = Job(id).value("done", 0L);
  job = WaitFor(id, before + 10, 20s);
  // Capped at the size of the job: with 145 lines done before, 155 could never be reached and 150
  // is enough.
  EXPECT_GE(job.value("done", 0L), std::min<long>(kLines, before + 10)) << "no progress after the broker restart";

  // The database goes away under a running service and a running worker, and then the service
  // itself is replaced. The job has to be carried on from what was stored.
  ASSERT_TRUE(Peers::Get().StopDatabase());
  ASSERT_TRUE(Peers::Get().StartDatabase());
  Stop(service);
  service = StartService();
  // Takes the place of the killed worker and joins a job that is already partly done.
  auto third = StartWorker(2);
  job = WaitFor(id, -1, 30s);
  ASSERT_EQ(job.value("state", ""), "done") << job.dump();
  EXPECT_EQ(job.value("done", 0L), kLines);
  EXPECT_EQ(job["by_result"].value("exist", 0L), kLines) << job.dump();

  std::vector<std::string> rows = Rows(Csv(id));
  ASSERT_EQ(rows.size(), static_cast<size_t>(kLines));
  for (int i = 0; i < kLines; ++i) {
    std::vector<std::string> fields;
    ASSERT_TRUE(ambrelle::SplitCsvRecord(rows[static_cast<size_t>(i)], &fields));
    // The first field is the line number counted from 1. Together with the row count this shows
    // that no line is lost, repeated or out of order.
    EXPECT_EQ(fields[0], std::to_string(i + 1));
    EXPECT_EQ(fields[2], "Exist") << rows[static_cast<size_t>(i)];
  }
  EXPECT_EQ(Sql(name_, "SELECT count(*) FROM lines WHERE done"), std::to_string(kLines));
  // The counters are kept apart from the lines, so a batch delivered again after the kill could
  // leave 150 lines and still push this sum above 150.
  EXPECT_EQ(Sql(name_, "SELECT sum(n) FROM counts"), std::to_string(kLines));
  // Several processes have opened this database by now, one of them after the restart, and the
  // schema version must still be 1.
  EXPECT_EQ(Sql(name_, "SELECT max(version) FROM ambrelle_schema"), "1");
  Stop(second);
  Stop(third);
  Stop(service);
}

TEST(QueueSystemdUnits, VerifyWhereAvailable) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "no systemd-analyze";
  orblib_test::TempDir dir("queue-units");
  // Stands in for the environment file that the units name, which need not exist on the test
  // machine.
  std::ofstream(dir.File("queue.env")) << "AMBRELLE_QUEUE_PASSWORD=x\n";
  for (const char* unit : {"ambrelle-queue.service", "ambrelle-worker.service"}) {
    std::ifstream in(std::string(AMBRELLE_SOURCE_DIR) + "/docs/systemd/" + unit);
    // The extra parentheses make this a variable; without them it could be parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << unit;
    // No password in the unit: it comes from the environment file.
    EXPECT_EQ(text.find(":***@"), std::string::npos);
    EXPECT_NE(text.find("EnvironmentFile=/etc/ambrelle/queue.env"), std::string::npos);
    EXPECT_NE(text.find("KillSignal=SIGTERM"), std::string::npos);
    // systemd-analyze also checks that the program of a unit exists, so the installed paths are
    // exchanged for the built binary and the file written above.
    for (auto [from, to] : {std::pair<std::string, std::string>{"/usr/bin/ambrelle", kBinary},
                            {"/etc/ambrelle/queue.env", dir.File("queue.env")}}) {
      size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << unit;
      // Changes the first occurrence only. It comes after the checks above, which need the text as
      // it is shipped.
      text.replace(at, from.size(), to);
    }
    std::string path = dir.File(unit);
    std::ofstream(path) << text;
    // Output goes to a file so that a failure can show what the tool said; --man=no leaves out the
    // check for manual pages.
    int rc = std::system(("systemd-analyze verify --man=no '" + path + "' >" + dir.File("log") + " 2>&1").c_str());
    std::ifstream log(dir.File("log"));
    std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(rc, 0) << unit << ": " << said;
  }
}

}  // namespace
