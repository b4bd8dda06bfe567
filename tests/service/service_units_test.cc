// The service's parts without a network: the job store, the reading of
// uploads and options, the access token, the listen address.
#include <gtest/gtest.h>
#include <ostream>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "service/access_token.h"
#include "service/check_options.h"
#include "service/http_api.h"
#include "service/job_input.h"
#include "service/metrics.h"
#include "service/serve_command.h"
#include "service/sqlite_job_store.h"
#include "tests/support/temp_dir.h"

namespace ambrelle::service {
namespace {

// Calls each service component directly and checks what it returns, using temporary folders where
// a component keeps a file. The two builders below supply the jobs and results that the store
// tests push through one SQLite store: a job is created first, results are saved against its id,
// then rows and counts are read back. The upload and option parsers run from tables in which a row
// gives either the accepted outcome or a piece of the expected error message. The token, listen
// address and metrics tests stand alone and share no state with the rest.
NewJob Lines(std::vector<std::string> texts) {
  NewJob job;
  job.options = "{}";
  int n = 0;
  // The increment comes first, so numbering starts at 1. The texts are moved out of this
  // function's own copy, and a caller's vector stays usable afterwards.
  for (std::string& t : texts) job.lines.push_back(JobLine{++n, std::move(t)});
  return job;
}

StoredRow Row(long seq, int result, const std::string& address) {
  StoredRow r;
  r.seq = seq;
  r.row.line_no = static_cast<int>(seq + 1);
  r.row.address = address;
  r.row.state = 3;
  r.row.result = result;
  r.row.result_text = "text";
  return r;
}

class StoreTest : public testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests can use store_ without
  // checking it for null.
  void SetUp() override {
    std::string error;
    store_ = SqliteJobStore::Open(Path(), &error);
    ASSERT_TRUE(store_) << error;
  }
  // Returns the same path on each call, which lets a test close the store and open the same
  // database again.
  std::string Path() const { return dir_.File("jobs.sqlite"); }
  // Declared before store_ because members are destroyed in reverse order: the store closes its
  // database before the directory object goes.
  orblib_test::TempDir dir_{"service-store"};
  std::unique_ptr<SqliteJobStore> store_;
};

TEST_F(StoreTest, ResultsAreWrittenOnceAndReadInInputOrder) {
  std::string id, error;
  // The four lines get sequence numbers 0 to 3 and line numbers 1 to 4.
  ASSERT_TRUE(store_->CreateJob(Lines({"a@x.test", "b@x.test", "c@y.test", "d@y.test"}), &id, &error)) << error;
  EXPECT_EQ(id.size(), 16u);
  JobInfo info;
  ASSERT_TRUE(store_->GetJob(id, true, &info));
  EXPECT_EQ(info.state, JobState::kQueued);
  EXPECT_EQ(info.total, 4);
  EXPECT_EQ(info.done, 0);

  // Out of order, one of them twice: the second result of a row is ignored.
  EXPECT_EQ(store_->SaveResults(id, {Row(2, 3, "c@y.test"), Row(0, 0, "a@x.test")}), 2);
  // Row 0 already has a result, so only row 1 is new and the call returns 1, not the 2 rows it was
  // given.
  EXPECT_EQ(store_->SaveResults(id, {Row(0, 4, "a@x.test"), Row(1, 0, "b@x.test")}), 1);
  std::vector<PendingLine> pending;
  // The second argument is an exclusive lower bound on seq. Starting at -1 includes row 0, while
  // the later call with 3 leaves out row 3 and still returns true with an empty list.
  ASSERT_TRUE(store_->Pending(id, -1, 10, &pending));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].seq, 3);
  EXPECT_EQ(pending[0].line.text, "d@y.test");
  EXPECT_EQ(pending[0].line.line_no, 4);
  std::vector<PendingLine> after;
  EXPECT_TRUE(store_->Pending(id, 3, 10, &after));
  EXPECT_TRUE(after.empty());

  std::vector<StoredRow> rows = store_->Results(id, 0, 10);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].seq, 0);
  EXPECT_EQ(rows[0].row.result, 0);  // the first result stayed
  EXPECT_EQ(rows[1].seq, 1);
  EXPECT_EQ(rows[2].seq, 2);
  // Unlike Pending, the start here is inclusive: from 2 still returns row 2. The last argument
  // caps the number of rows, so a limit of 2 cuts the three stored rows to two.
  EXPECT_EQ(store_->Results(id, 2, 10).size(), 1u);
  EXPECT_EQ(store_->Results(id, 0, 2).size(), 2u);

  ASSERT_TRUE(store_->GetJob(id, true, &info));
  EXPECT_EQ(info.done, 3);
  long exist = 0, smtp = 0;
  // Counts are keyed by result name, not by number. Rows 0 and 1 hold result 0 and make "exist" 2,
  // and row 2 holds result 3 and makes "not_exist_smtp" 1. Had the repeated save replaced row 0,
  // "exist" would be 1.
  for (const ResultCount& c : info.counts) {
    if (c.result == "exist") exist = c.count;
    if (c.result == "not_exist_smtp") smtp = c.count;
  }
  EXPECT_EQ(exist, 2);
  EXPECT_EQ(smtp, 1);
}

TEST_F(StoreTest, StatesSurviveReopeningAndFinalStatesStay) {
  std::string a, b, error;
  ASSERT_TRUE(store_->CreateJob(Lines({"a@x.test"}), &a, &error));
  ASSERT_TRUE(store_->CreateJob(Lines({"b@x.test", "c@x.test"}), &b, &error));
  EXPECT_TRUE(store_->SetState(a, JobState::kRunning));
  EXPECT_TRUE(store_->SetState(b, JobState::kDone));
  EXPECT_FALSE(store_->SetState(b, JobState::kRunning));  // final
  // An id that matches no job is reported as false, just like a refused change of state.
  EXPECT_FALSE(store_->SetState("0000000000000000", JobState::kDone));
  ASSERT_EQ(store_->SaveResults(a, {Row(0, 0, "a@x.test")}), 1);
  // Closes the first store, so everything checked after the reopening has to come from the file.
  store_.reset();

  store_ = SqliteJobStore::Open(Path(), &error);
  ASSERT_TRUE(store_) << error;
  // Job a has its single result saved but was left in kRunning. It still counts as unfinished, so
  // the state decides and not the number of rows done.
  EXPECT_EQ(store_->UnfinishedJobs(), std::vector<std::string>{a});
  JobInfo info;
  ASSERT_TRUE(store_->GetJob(b, false, &info));
  EXPECT_EQ(info.state, JobState::kDone);
  // The end time is set by the change to kDone, even though job b never had a result saved.
  EXPECT_NE(info.finished, 0);
  ASSERT_TRUE(store_->GetJob(a, false, &info));
  EXPECT_EQ(info.done, 1);
  EXPECT_EQ(store_->ListJobs().size(), 2u);

  // Retention: only final jobs that ended before the time go.
  EXPECT_EQ(store_->RemoveFinishedBefore(info.created - 10), 0);
  // The cutoff lies 10 seconds ahead so that a job finished in this very second falls before it.
  // Only b is removed; a is still running and stays whatever the cutoff.
  EXPECT_EQ(store_->RemoveFinishedBefore(std::time(nullptr) + 10), 1);
  EXPECT_FALSE(store_->GetJob(b, false, &info));
  // Deleting works on a job that is still running and takes its results along. The second call
  // finds nothing and returns false.
  EXPECT_TRUE(store_->DeleteJob(a));
  EXPECT_FALSE(store_->DeleteJob(a));
  EXPECT_TRUE(store_->Results(a, 0, 10).empty());
  EXPECT_TRUE(store_->ListJobs().empty());

  struct stat st {};
  ASSERT_EQ(stat(Path().c_str(), &st), 0);
  // st_mode also carries the file type, so the mask keeps just the permission bits. The expected
  // mode lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Four writers and a reader use one store object at the same time. The final totals show whether a
// save was lost or counted twice.
TEST_F(StoreTest, ConcurrentWritersLoseNothing) {
  std::string id, error;
  std::vector<std::string> texts;
  for (int i = 0; i < 400; ++i) texts.push_back("u" + std::to_string(i) + "@x.test");
  ASSERT_TRUE(store_->CreateJob(Lines(texts), &id, &error));
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // w is captured by value because the loop changes it while the threads run. The other captures
    // are references to locals that outlive the threads, since these are joined below.
    writers.emplace_back([&, w] {
      // Stepping by 4 from w gives each writer its own 100 rows: writer 1 takes 1, 5, 9 up to 397.
      // No row is written twice, so all 400 saves must count.
      for (int i = w; i < 400; i += 4) store_->SaveResults(id, {Row(i, i % 6, texts[static_cast<size_t>(i)])});
    });
  }
  // The rows read here are dropped; the thread is there to overlap reads with the writes.
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i) store_->Results(id, 0, 1000);
  });
  // The totals are settled only after the joins. A std::thread destroyed while still joinable
  // would also end the whole program.
  for (std::thread& t : writers) t.join();
  reader.join();
  JobInfo info;
  ASSERT_TRUE(store_->GetJob(id, true, &info));
  EXPECT_EQ(info.done, 400);
  // The counts per result must add up to the same 400 as info.done, so the two figures cannot
  // drift apart unnoticed.
  long sum = 0;
  for (const ResultCount& c : info.counts) sum += c.count;
  EXPECT_EQ(sum, 400);
  EXPECT_EQ(store_->Results(id, 0, 1000).size(), 400u);
}

TEST(StoreOpen, RefusesWhatIsNotAJobDatabase) {
  orblib_test::TempDir dir("service-store");
  std::string path = dir.File("other");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Open reads it.
  std::ofstream(path) << "this is a text file, not a database\n";
  std::string error;
  EXPECT_FALSE(SqliteJobStore::Open(path, &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  // Open does not create missing parent folders; it fails with a message.
  EXPECT_FALSE(SqliteJobStore::Open(dir.File("no/such/folder/jobs.sqlite"), &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
}

struct InputCase {
  // Also becomes the suffix of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  const char* content_type;
  std::string body;
  int status;                  // 0: accepted
  std::vector<int> line_nos;   // of the rows, when accepted
  bool csv;
  const char* error_part;      // in the message, when refused
};

// What a failure and the test list show of the case.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class JobInputTest : public testing::TestWithParam<InputCase> {};

TEST_P(JobInputTest, ReadsOrRefusesWithAReason) {
  const InputCase& c = GetParam();
  JobInput input{c.content_type, c.body, {}};
  NewJob job;
  std::string error;
  // The limit of 5 addresses is what the "TooMany" case exceeds with its six lines.
  int status = ParseJobInput(input, CheckOptions(), 5, &job, &error);
  EXPECT_EQ(status, c.status) << error;
  if (c.status == 0) {
    std::vector<int> got;
    for (const JobLine& l : job.lines) got.push_back(l.line_no);
    EXPECT_EQ(got, c.line_nos);
    EXPECT_EQ(job.csv, c.csv);
    // The options are stored as JSON text and must be an object even when the upload brought none.
    EXPECT_TRUE(nlohmann::json::parse(job.options).is_object());
  } else {
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, JobInputTest,
    testing::Values(
        InputCase{"JsonArray", "application/json", R"(["a@x.test", "", "b@x.test"])", 0, {1, 3}, false, ""},
        InputCase{"JsonObject", "application/json",
                  R"({"addresses": ["Al,a@x.test"], "csv": true, "options": {"group": false}})", 0, {1}, true, ""},
        InputCase{"TextWithCrLfAndBlankLines", "text/plain", "a@x.test\r\n\r\n  \nb@x.test", 0, {1, 4}, false, ""},
        InputCase{"Csv", "text/csv", "name,email\nAl,a@x.test\n", 0, {1, 2}, true, ""},
        InputCase{"BadJson", "application/json", "[\"a@x.test\"", 400, {}, false, "not valid JSON"},
        InputCase{"UnknownField", "application/json", R"({"addresses": [], "colour": 1})", 400, {}, false,
                  "unknown field \"colour\""},
        InputCase{"UnknownOption", "application/json", R"({"addresses": ["a@x.test"], "options": {"speed": 9}})",
                  400, {}, false, "unknown option \"speed\""},
        InputCase{"NotAString", "application/json", R"(["a@x.test", 7])", 400, {}, false, "address 2"},
        InputCase{"LineBreakInside", "application/json", R"(["a@x.test\nb@x.test"])", 400, {}, false, "line break"},
        InputCase{"TooMany", "text/plain", "1@x\n2@x\n3@x\n4@x\n5@x\n6@x\n", 413, {}, false, "at most 5"},
        InputCase{"Empty", "text/plain", "\n\n", 400, {}, false, "no address"},
        InputCase{"OtherType", "application/xml", "<a/>", 415, {}, false, "unsupported content type"}),
    [](const testing::TestParamInfo<InputCase>& p) { return std::string(p.param.name); });

TEST(JobInputForm, FileAndOptionsParts) {
  // In a form the data sits in the parts, each given as name, file name, content type and content.
  // The file's type says nothing about CSV, so the upper-case extension has to be enough.
  JobInput input{"multipart/form-data", "", {{"file", "list.CSV", "application/octet-stream", "Al,a@x.test\n"},
                                             {"options", "", "", R"({"log": true})"}}};
  NewJob job;
  std::string error;
  ASSERT_EQ(ParseJobInput(input, CheckOptions(), 10, &job, &error), 0) << error;
  EXPECT_TRUE(job.csv);  // by the name
  EXPECT_TRUE(nlohmann::json::parse(job.options)["log"].get<bool>());
  // The file part stays in place, so the refusal that follows comes from the unknown part and not
  // from a missing file.
  input.parts.pop_back();
  input.parts.push_back({"path", "", "", "/etc/passwd"});
  EXPECT_EQ(ParseJobInput(input, CheckOptions(), 10, &job, &error), 400);
  EXPECT_NE(error.find("unknown form part \"path\""), std::string::npos) << error;
  input.parts.clear();
  EXPECT_EQ(ParseJobInput(input, CheckOptions(), 10, &job, &error), 400);
  EXPECT_NE(error.find("no part \"file\""), std::string::npos) << error;
}

struct OptionCase {
  const char* name;
  const char* json;
  bool ok;
  const char* error_part;
};

// What a failure and the test list show of the case.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class CheckOptionsTest : public testing::TestWithParam<OptionCase> {};

TEST_P(CheckOptionsTest, ChecksEveryOption) {
  const OptionCase& c = GetParam();
  CheckOptions out;
  std::string error;
  // The third argument receives the parsed options; the defaults passed second apply where the
  // JSON is silent.
  EXPECT_EQ(ParseCheckOptions(nlohmann::json::parse(c.json), CheckOptions(), &out, &error), c.ok) << error;
  if (!c.ok) {
    EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    // After a refusal there are no parsed options worth comparing, so the round trip is skipped.
    return;
  }
  // What is stored reads back the same.
  CheckOptions again;
  // ToJson must produce only what the parser accepts, since a job keeps its options as JSON text.
  ASSERT_TRUE(ParseCheckOptions(out.ToJson(), CheckOptions(), &again, &error)) << error;
  EXPECT_EQ(again.ToJson(), out.ToJson());
  EXPECT_EQ(again.settings.size(), out.settings.size());
  EXPECT_EQ(again.grouping, out.grouping);
  EXPECT_EQ(again.group_size, out.group_size);
  EXPECT_EQ(again.with_log, out.with_log);
  EXPECT_EQ(again.skip_disposable, out.skip_disposable);
}

// The raw strings leave escapes to the JSON parser, so the sender with \r\n really contains a line
// break, which would end an SMTP command early. Range cases sit outside the limits: group size 0,
// and port 70000 above 65535.
INSTANTIATE_TEST_SUITE_P(
    Options, CheckOptionsTest,
    testing::Values(OptionCase{"None", "null", true, ""}, OptionCase{"Empty", "{}", true, ""},
                    OptionCase{"All", R"({"group": false, "group_size": 5, "log": true, "skip_disposable": true, "timeout": 2,
                                 "sender": "me@example.org", "greeting_name": "mx.example.org",
                                 "proxy": "127.0.0.1:1080"})",
                               true, ""},
                    OptionCase{"NoProxy", R"({"proxy": ""})", true, ""},
                    OptionCase{"CatchAllProbeOff", R"({"catch_all_probe": false})", true, ""},
                    OptionCase{"CatchAllProbeType", R"({"catch_all_probe": 1})", false, "catch_all_probe"},
                    OptionCase{"NotAnObject", "[1]", false, "must be an object"},
                    OptionCase{"Unknown", R"({"path": "/tmp/x"})", false, "unknown option \"path\""},
                    OptionCase{"GroupSizeRange", R"({"group_size": 0})", false, "group_size"},
                    OptionCase{"TimeoutType", R"({"timeout": "5"})", false, "timeout"},
                    OptionCase{"SkipDisposableType", R"({"skip_disposable": 1})", false, "skip_disposable"},
                    OptionCase{"SenderWithoutAt", R"({"sender": "me"})", false, "sender"},
                    OptionCase{"SenderWithNewline", R"({"sender": "me@x\r\nRCPT TO:<a@b>"})", false, "sender"},
                    OptionCase{"GreetingSpace", R"({"greeting_name": "a b"})", false, "greeting_name"},
                    OptionCase{"ProxyPort", R"({"proxy": "host:70000"})", false, "proxy"},
                    OptionCase{"ProxyNoPort", R"({"proxy": "host"})", false, "proxy"}),
    [](const testing::TestParamInfo<OptionCase>& p) { return std::string(p.param.name); });

TEST(AccessTokenFile, MadeOnceWithMode0600AndRenewedForARunningService) {
  orblib_test::TempDir dir("service-token");
  AccessToken token(dir.File("service-token"));
  bool made = false;
  std::string error;
  // No file exists yet, so this first Load creates the token and reports that through made.
  ASSERT_TRUE(token.Load(&made, &error)) << error;
  EXPECT_TRUE(made);
  std::string first = token.token();
  EXPECT_EQ(first.size(), 64u);
  struct stat st {};
  ASSERT_EQ(stat(token.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  AccessToken again(token.path());
  // made is still true from the first call, so the check below also proves that Load resets it
  // when the file already exists.
  ASSERT_TRUE(again.Load(&made, &error)) << error;
  EXPECT_FALSE(made);
  EXPECT_EQ(again.token(), first);
  EXPECT_TRUE(again.Accepts("Bearer " + first));
  // The header must match exactly: the scheme is case-sensitive, and a token one character longer
  // or shorter is refused.
  for (const std::string& bad : std::vector<std::string>{"", first, "Bearer", "Bearer ", "bearer " + first, "Bearer " + first + "x",
                          "Basic " + first, "Bearer " + first.substr(1)})
    EXPECT_FALSE(again.Accepts(bad)) << bad;

  // Another process renews the file: `again` takes the new token (it looks
  // at the file at most once a second).
  ASSERT_TRUE(token.Renew(&error)) << error;
  std::string second = token.token();
  EXPECT_NE(second, first);
  bool taken = false;
  // Tries for about 3 seconds, well past the one-second interval between looks at the file, and
  // stops as soon as the token is accepted.
  for (int i = 0; i < 30 && !taken; ++i) {
    taken = again.Accepts("Bearer " + second);
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(taken);
  // The new token replaces the old one; the two are not valid side by side.
  EXPECT_FALSE(again.Accepts("Bearer " + first));

  // A file that exists but holds too short a token makes Load fail with an error.
  std::ofstream(dir.File("short")) << "abc\n";
  AccessToken broken(dir.File("short"));
  EXPECT_FALSE(broken.Load(&made, &error));
  EXPECT_NE(error.find("holds no token"), std::string::npos) << error;
}

TEST(Listen, AddressesAndLoopback) {
  std::string host;
  int port = -1;
  EXPECT_TRUE(ParseListen("127.0.0.1:8080", &host, &port));
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_EQ(port, 8080);
  EXPECT_TRUE(ParseListen("[::1]:0", &host, &port));
  // The brackets stay part of the host, which is why IsLoopbackHost has to accept "::1" both with
  // and without them.
  EXPECT_EQ(host, "[::1]");
  EXPECT_EQ(port, 0);
  // An IPv6 address without brackets is refused because its last colon cannot be told from the one
  // before the port.
  for (const char* bad : {"", "8080", ":8080", "127.0.0.1:", "127.0.0.1:x", "127.0.0.1:70000", "::1:80"})
    EXPECT_FALSE(ParseListen(bad, &host, &port)) << bad;
  for (const char* loop : {"127.0.0.1", "127.1.2.3", "::1", "[::1]", "localhost"}) EXPECT_TRUE(IsLoopbackHost(loop)) << loop;
  for (const char* open : {"0.0.0.0", "192.0.2.1", "::", "example.org", "128.0.0.1"})
    EXPECT_FALSE(IsLoopbackHost(open)) << open;
}

TEST(Metrics, TextFormatWithEscapedLabels) {
  RunnerStats runner;
  runner.checks_running = 3;
  // The key is a pair of result and reason, so "unknown" with two reasons gives two separate
  // series.
  runner.checks_by_reason[{"exist", "exists"}] = 7;
  runner.checks_by_reason[{"unknown", "timeout"}] = 2;
  runner.checks_by_reason[{"unknown", "unknown"}] = 1;
  // This name holds a quote, a backslash and a line feed, the three characters that the text
  // format requires to be escaped inside a label value.
  runner.running_by_domain["a\"b\\c\nd"] = 2;
  ServiceCounters counters;
  counters.lines_pending = 11;
  counters.jobs_by_state["running"] = 1;
  std::string text = RenderMetrics(runner, counters);
  EXPECT_NE(text.find("ambrelle_checks_total{result=\"exist\",reason=\"exists\"} 7\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ambrelle_checks_total{result=\"unknown\",reason=\"timeout\"} 2\n"), std::string::npos);
  EXPECT_NE(text.find("ambrelle_checks_total{result=\"unknown\",reason=\"unknown\"} 1\n"), std::string::npos);
  // A result without any yet still has its series.
  EXPECT_NE(text.find("ambrelle_checks_total{result=\"filtered\",reason=\"\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("ambrelle_checks_running 3\n"), std::string::npos);
  EXPECT_NE(text.find("ambrelle_sessions{domain=\"a\\\"b\\\\c\\nd\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ambrelle_queue_length 11\n"), std::string::npos);
  EXPECT_NE(text.find("ambrelle_jobs{state=\"running\"} 1\n"), std::string::npos);
  // Every sample belongs to a family announced with HELP and TYPE.
  std::set<std::string> families;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // The name starts after the 7 characters of "# TYPE " and runs to the next space. Names are
    // collected in the same pass that checks samples, so a TYPE line must come before its samples.
    if (line.rfind("# TYPE ", 0) == 0) families.insert(line.substr(7, line.find(' ', 7) - 7));
    if (line.empty() || line[0] == '#') continue;
    // A sample name ends at its labels or, without labels, at the space before the value:
    // ambrelle_jobs{state="running"} 1 gives ambrelle_jobs.
    std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(families.count(name), 1u) << line;
  }
}

}  // namespace
}  // namespace ambrelle::service
