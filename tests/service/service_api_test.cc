// The HTTP API against a simulated mail world: every endpoint, the errors a
// client can make, jobs stopped while they run, clients at once, and a
// service stopped in the middle of a job and started again.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <sstream>

#include "tests/cli/csv_rows.h"
#include "cli/output.h"
#include "tests/service/service_fixture.h"

namespace service_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using cli_test::CsvRows;

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> rows;
  // Empty text gives no rows, and the newline after the last row adds none. A line that is not
  // valid JSON makes the parser throw, which fails the test.
  std::stringstream s(text);
  std::string line;
  while (std::getline(s, line)) rows.push_back(json::parse(line));
  return rows;
}

std::string SlowList(int n) {
  std::string list;
  for (int i = 0; i < n; ++i) list += "u" + std::to_string(i) + "@slow.test\n";
  return list;
}

// A JSON job of `n` slow.test addresses, each checked on its own.
std::string SlowJobAlone(int n) {
  // Without grouping the done count rises in small steps, so a stop can fall between two rows. In
  // the last line the double braces matter: a list of pairs that begin with a string becomes a
  // JSON object.
  json addresses = json::array();
  for (int i = 0; i < n; ++i) addresses.push_back("u" + std::to_string(i) + "@slow.test");
  return json{{"addresses", addresses}, {"options", {{"group", false}}}}.dump();
}

class ApiTest : public testing::Test {
 protected:
  // The service belongs to the fixture object, and the test framework makes a new one for each
  // test, so jobs and metrics start from nothing and exact totals can be expected. If the service
  // did not start, the test body is not run.
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.error(); }
  Service service_;
};

TEST_F(ApiTest, PageDescriptionHealthAndOneCheck) {
  Reply page = service_.Get("/", false);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<title>Ambrelle</title>"), std::string::npos);
  // Nothing from elsewhere: no script, style or font by address.
  EXPECT_EQ(page.body.find("src=\"http"), std::string::npos);
  EXPECT_EQ(page.body.find("href=\"http"), std::string::npos);
  EXPECT_EQ(page.body.find("@import"), std::string::npos);
  EXPECT_NE(page.headers.find("Content-Security-Policy"), page.headers.end());

  Reply api = service_.Get("/openapi.json", false);
  ASSERT_EQ(api.status, 200);
  json doc = api.Json();
  ASSERT_TRUE(doc.is_object());
  EXPECT_EQ(doc["openapi"], "3.0.3");
  for (const char* path : {"/v1/check", "/v1/jobs", "/v1/jobs/{id}", "/v1/jobs/{id}/results", "/healthz", "/metrics"})
    EXPECT_TRUE(doc["paths"].contains(path)) << path;

  EXPECT_EQ(service_.Get("/healthz", false).Json()["status"], "ok");

  struct Case {
    const char* address;
    const char* result;
  };
  // A malformed address is a result like the others and comes with status 200; the 4xx answers are
  // kept for malformed requests. These requests give no options, so no log comes back, and every
  // result must still name a reason.
  for (Case c : {Case{"alice@good.test", "exist"}, Case{"nobody@good.test", "not_exist_smtp"},
                 Case{"x@nowhere.test", "not_exist_dns"}, Case{"anyone@all.test", "exist"},
                 Case{"fred@full.test", "unknown"}, Case{"no address", "bad_syntax"}}) {
    Reply r = service_.Post("/v1/check", json{{"address", c.address}}.dump(), "application/json");
    ASSERT_EQ(r.status, 200) << r.body;
    json j = r.Json();
    EXPECT_EQ(j["result"], c.result) << c.address << " " << r.body;
    EXPECT_FALSE(j.contains("log"));
    EXPECT_FALSE(j.contains("line"));
    EXPECT_TRUE(j["reason"].is_string() && !j["reason"].get<std::string>().empty()) << r.body;
  }
  // The catch-all probe, asked for by the request.
  for (bool probe : {true, false}) {
    // The request with the probe goes first, so the second one also shows that what was learned
    // there does not change a check that did not ask for it.
    json body = {{"address", "anyone@all.test"}, {"options", {{"catch_all_probe", probe}}}};
    json j = service_.Post("/v1/check", body.dump(), "application/json").Json();
    EXPECT_EQ(j["result"], "exist") << j.dump();
    EXPECT_EQ(j["catch_all"], probe) << j.dump();
    EXPECT_EQ(j["reason"], probe ? "catch_all" : "mailbox_exists") << j.dump();
    EXPECT_EQ(j["reply_code"], 250) << j.dump();
    EXPECT_FALSE(j["exchanger"].get<std::string>().empty()) << j.dump();
  }
  // The quality flags come with every result; a disposable domain is not
  // asked at all when the request says so.
  Reply flagged = service_.Post("/v1/check", R"({"address": "Info+x@mailinator.com"})", "application/json");
  ASSERT_EQ(flagged.status, 200) << flagged.body;
  // The role name is recognised although it has a capital letter and a tag after the plus sign.
  EXPECT_EQ(flagged.Json()["disposable"], true) << flagged.body;
  EXPECT_EQ(flagged.Json()["role"], true) << flagged.body;
  EXPECT_EQ(flagged.Json()["free"], false) << flagged.body;
  Reply skipped = service_.Post(
      "/v1/check", R"({"address": "anna@mailinator.com", "options": {"skip_disposable": true, "log": true}})",
      "application/json");
  ASSERT_EQ(skipped.status, 200) << skipped.body;
  // Nothing was asked, so nothing is known about the mailbox: the result is unknown, and the log
  // is empty although the request wanted one.
  EXPECT_EQ(skipped.Json()["result"], "unknown") << skipped.body;
  EXPECT_EQ(skipped.Json()["comment"], "not checked: a disposable (throw-away) mail domain") << skipped.body;
  EXPECT_EQ(skipped.Json()["log"], "") << skipped.body;
  EXPECT_EQ(skipped.Json()["reason"], "disposable") << skipped.body;

  Reply logged = service_.Post("/v1/check", R"({"address": "bob@good.test", "options": {"log": true}})",
                               "application/json");
  ASSERT_EQ(logged.status, 200) << logged.body;
  EXPECT_NE(logged.Json()["log"].get<std::string>().find("RCPT TO:<bob@good.test>"), std::string::npos);

  // Options of a request hold for its checks only, also when checks with
  // other options run at the same time.
  std::vector<std::thread> callers;
  // The vector has its full size before a thread starts and each thread writes only its own
  // element, so no lock is needed and no element moves.
  std::vector<std::string> logs(4);
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop goes on while the thread runs. The vector is
    // captured by reference and is read only after all the joins.
    callers.emplace_back([&, i] {
      json body = {{"address", "u" + std::to_string(40 + i) + "@slow.test"},
                   {"options", {{"log", true}, {"sender", "probe" + std::to_string(i) + "@sender.test"},
                                {"greeting_name", "host" + std::to_string(i) + ".sender.test"}}}};
      // A reply without a log yields an empty string here, so the searches below fail with a
      // message.
      logs[static_cast<size_t>(i)] = service_.Post("/v1/check", body.dump(), "application/json").Json().value("log", "");
    });
  }
  for (std::thread& t : callers) t.join();
  for (int i = 0; i < 4; ++i) {
    const std::string& log = logs[static_cast<size_t>(i)];
    EXPECT_NE(log.find("MAIL FROM:<probe" + std::to_string(i) + "@sender.test>"), std::string::npos) << log;
    EXPECT_NE(log.find("host" + std::to_string(i) + ".sender.test"), std::string::npos) << log;
    // Each log must hold its own sender and none of the other three; one shared set of options
    // would show up here as a foreign sender.
    for (int other = 0; other < 4; ++other) {
      if (other == i) continue;
      EXPECT_EQ(log.find("probe" + std::to_string(other) + "@"), std::string::npos) << log;
    }
  }

  Reply metrics = service_.Get("/metrics");
  ASSERT_EQ(metrics.status, 200);
  EXPECT_NE(metrics.content_type.find("text/plain"), std::string::npos);
  EXPECT_NE(metrics.body.find("ambrelle_checks_total{result=\"exist\",reason=\"catch_all\"} 1\n"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("ambrelle_checks_total{result=\"exist\",reason=\"mailbox_exists\"} 8\n"), std::string::npos)
      << metrics.body;
  EXPECT_NE(metrics.body.find("ambrelle_checks_running 0\n"), std::string::npos);
}

TEST_F(ApiTest, JobFromUploadToResultsAndRemoval) {
  // The third line is blank. It is no address, so the total is 5, but it still counts as a line,
  // and the rows are therefore numbered 1, 2, 4, 5 and 6.
  const std::string list = "alice@good.test\nnobody@good.test\n\nnot an address\nx@nowhere.test\nbob@good.test\n";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", "Exist"}, {"2", "Not exist (SMTP)"}, {"4", "Bad syntax"}, {"5", "Not exist (DNS)"}, {"6", "Exist"}};
  Reply made = service_.Post("/v1/jobs", list, "text/plain");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = made.Json()["id"];
  EXPECT_EQ(made.headers.find("Location")->second, "/v1/jobs/" + id);
  EXPECT_EQ(made.Json()["total"], 5);

  json job = service_.WaitForEnd(id);
  ASSERT_EQ(job["state"], "done") << job.dump();
  EXPECT_EQ(job["done"], 5);
  EXPECT_EQ(job["by_result"]["exist"], 2);
  EXPECT_EQ(job["by_result"]["not_exist_smtp"], 1);
  EXPECT_EQ(job["by_result"]["bad_syntax"], 1);
  EXPECT_EQ(job["by_result"]["not_exist_dns"], 1);
  EXPECT_FALSE(job["finished"].is_null());

  Reply csv = service_.Get("/v1/jobs/" + id + "/results?format=csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_NE(csv.content_type.find("text/csv"), std::string::npos);
  EXPECT_EQ(csv.body.substr(0, csv.body.find('\n')), "line,address,result,comment,disposable,role,free,suggestion,code,reason,catch_all");
  auto rows = CsvRows(csv.body);
  ASSERT_EQ(rows.size(), expected.size()) << csv.body;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], expected[i].first);
    EXPECT_EQ(rows[i][2], expected[i].second) << rows[i][1];
  }
  Reply jsonl = service_.Get("/v1/jobs/" + id + "/results?format=jsonl");
  ASSERT_EQ(jsonl.status, 200);
  auto lines = JsonLines(jsonl.body);
  ASSERT_EQ(lines.size(), 5u);
  // JSON rows come in the same order as the CSV ones, with the line as a number.
  EXPECT_EQ(lines[0]["address"], "alice@good.test");
  EXPECT_EQ(lines[4]["line"], 6);

  json list_reply = service_.Get("/v1/jobs").Json();
  ASSERT_EQ(list_reply["jobs"].size(), 1u);
  EXPECT_EQ(list_reply["jobs"][0]["id"], id);

  // A job that has ended goes with its rows.
  Reply removed = service_.Delete("/v1/jobs/" + id);
  // The job has ended, so one DELETE is enough to remove it. For a running job the first DELETE
  // only cancels.
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.Json()["deleted"], true);
  EXPECT_EQ(service_.Get("/v1/jobs/" + id).status, 404);
  EXPECT_EQ(service_.Get("/v1/jobs/" + id + "/results").status, 404);
  EXPECT_TRUE(service_.Get("/v1/jobs").Json()["jobs"].empty());
}

TEST_F(ApiTest, JsonAndCsvAndFormUploadsWithOptions) {
  Reply a = service_.Post("/v1/jobs", R"({"addresses": ["carol@good.test"], "options": {"log": true, "group": false}})",
                          "application/json");
  ASSERT_EQ(a.status, 201) << a.body;
  EXPECT_EQ(a.Json()["options"]["log"], true);
  Reply b = service_.Post("/v1/jobs", "name,email\nCarol,carol@good.test\n", "text/csv");
  ASSERT_EQ(b.status, 201) << b.body;
  EXPECT_EQ(b.Json()["csv"], true);
  // The line break just before the closing boundary belongs to the boundary, and the carriage
  // returns are not part of the addresses, so this form holds exactly two.
  std::string form =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"list.txt\"\r\nContent-Type: text/plain\r\n\r\n"
      "u1@good.test\r\nu2@good.test\r\n\r\n--XyZ--\r\n";
  Reply c = service_.Post("/v1/jobs", form, "multipart/form-data; boundary=XyZ");
  ASSERT_EQ(c.status, 201) << c.body;
  EXPECT_EQ(c.Json()["total"], 2);

  // All three jobs are posted before the first is waited for, so they may run side by side.
  json ja = service_.WaitForEnd(a.Json()["id"]);
  json jb = service_.WaitForEnd(b.Json()["id"]);
  json jc = service_.WaitForEnd(c.Json()["id"]);
  EXPECT_EQ(ja["by_result"]["exist"], 1) << ja.dump();
  EXPECT_EQ(jb["by_result"]["bad_syntax"], 1) << jb.dump();  // the heading
  EXPECT_EQ(jb["by_result"]["exist"], 1) << jb.dump();
  EXPECT_EQ(jc["by_result"]["exist"], 2) << jc.dump();
  // The job asked for logs: the CSV has the column and the log.
  Reply csv = service_.Get("/v1/jobs/" + a.Json()["id"].get<std::string>() + "/results");
  EXPECT_EQ(csv.body.substr(0, csv.body.find('\n')), "line,address,result,comment,disposable,role,free,suggestion,code,reason,catch_all,log");
  EXPECT_NE(csv.body.find("RCPT TO:<carol@good.test>"), std::string::npos) << csv.body;
}

struct BadRequest {
  const char* name;
  const char* method;
  std::string path;
  std::string body;
  const char* type;
  const char* authorization;  // null: the right token
  int status;
  const char* message_part;
};

// The test framework finds this by the namespace of the type. Without it a failing case would be
// described by the raw bytes of the struct.
void PrintTo(const BadRequest& c, std::ostream* os) { *os << c.name; }

// Takes the started service from ApiTest and adds the table row as a parameter, so each row runs
// against a service of its own.
class ApiErrorTest : public ApiTest, public testing::WithParamInterface<BadRequest> {};

// Sends the request; the answer must carry the status and a JSON body that
// says what is wrong, and the service must go on serving.
void ExpectRefused(Service& service, const BadRequest& c) {
  httplib::Headers headers;
  // Null stands for the right token. An empty string still sends the header, with nothing in it,
  // which is how the NoToken row is made.
  headers.emplace("Authorization", c.authorization != nullptr ? c.authorization : "Bearer " + service.token());
  Reply r = service.Send(c.method, c.path, c.body, c.type, headers);
  EXPECT_EQ(r.status, c.status) << r.body;
  json j = r.Json();
  // Leaves this function before the body is indexed, so a reply that is not JSON is reported as a
  // failure and not as an exception.
  ASSERT_TRUE(j.is_object()) << r.body;
  EXPECT_EQ(j["status"], c.status);
  // Only a part of the message is compared, so the words around it can change without touching the
  // table.
  EXPECT_NE(j["error"].get<std::string>().find(c.message_part), std::string::npos) << r.body;
  EXPECT_EQ(service.Get("/healthz", false).status, 200);
}

TEST_P(ApiErrorTest, AnswersWithAStatusAndAMessage) { ExpectRefused(service_, GetParam()); }

// The name of each row becomes the end of a test name, so it must be unique and made of letters
// and digits. The rows also fix which status wins: a known path with the wrong method gives 405
// and lists the allowed ones, an unknown path gives 404, and a content type the endpoint does not
// take gives 415, not 400.
INSTANTIATE_TEST_SUITE_P(
    Requests, ApiErrorTest,
    testing::Values(
        BadRequest{"BadJson", "POST", "/v1/check", "{\"address\": ", "application/json", nullptr, 400, "not valid JSON"},
        BadRequest{"UnknownField", "POST", "/v1/check", R"({"address": "a@b.test", "mode": "fast"})",
                   "application/json", nullptr, 400, "unknown field \"mode\""},
        BadRequest{"UnknownOption", "POST", "/v1/check", R"({"address": "a@b.test", "options": {"file": "/etc/passwd"}})",
                   "application/json", nullptr, 400, "unknown option \"file\""},
        BadRequest{"NoAddress", "POST", "/v1/check", "{}", "application/json", nullptr, 400, "\"address\" is missing"},
        BadRequest{"AddressNotText", "POST", "/v1/check", R"({"address": 5})", "application/json", nullptr, 400,
                   "must be a string"},
        BadRequest{"CheckAsText", "POST", "/v1/check", "a@b.test", "text/plain", nullptr, 415, "application/json"},
        BadRequest{"JobBadJson", "POST", "/v1/jobs", "[1,", "application/json", nullptr, 400, "not valid JSON"},
        BadRequest{"JobUnknownField", "POST", "/v1/jobs", R"({"addresses": ["a@b.test"], "output": "/tmp/x"})",
                   "application/json", nullptr, 400, "unknown field \"output\""},
        BadRequest{"JobOtherType", "POST", "/v1/jobs", "<list/>", "application/xml", nullptr, 415, "content type"},
        BadRequest{"JobEmpty", "POST", "/v1/jobs", "\n", "text/plain", nullptr, 400, "no address"},
        BadRequest{"NoToken", "GET", "/v1/jobs", "", "", "", 401, "Authorization: Bearer"},
        BadRequest{"WrongToken", "GET", "/v1/jobs", "", "", "Bearer 0123456789abcdef0123456789abcdef", 401, "wrong"},
        BadRequest{"WrongScheme", "GET", "/metrics", "", "", "Basic dXNlcjpwYXNz", 401, "wrong"},
        BadRequest{"NoSuchJob", "GET", "/v1/jobs/0123456789abcdef", "", "", nullptr, 404, "no job 0123456789abcdef"},
        BadRequest{"NoSuchJobResults", "GET", "/v1/jobs/0123456789abcdef/results", "", "", nullptr, 404, "no job"},
        BadRequest{"NoSuchJobDelete", "DELETE", "/v1/jobs/0123456789abcdef", "", "", nullptr, 404, "no job"},
        BadRequest{"PathInJobId", "GET", "/v1/jobs/..%2F..%2Fetc%2Fpasswd", "", "", nullptr, 404, "no such endpoint"},
        BadRequest{"NotAJobId", "DELETE", "/v1/jobs/jobs.sqlite", "", "", nullptr, 404, "no job jobs.sqlite"},
        BadRequest{"WrongMethodOnJob", "POST", "/v1/jobs/0123456789abcdef", "{}", "application/json", nullptr, 405,
                   "allowed: GET, DELETE"},
        BadRequest{"NoSuchEndpoint", "GET", "/v2/jobs", "", "", nullptr, 404, "no such endpoint"},
        BadRequest{"WrongMethod", "PUT", "/v1/check", "{}", "application/json", nullptr, 405, "allowed: POST"}),
    [](const testing::TestParamInfo<BadRequest>& p) { return std::string(p.param.name); });

// The limits of the table above: small enough to reach.
ambrelle::service::ServiceLimits SmallLimits() {
  // The tests rely on these numbers: a body of 70000 bytes and a list of 11 are over the limits,
  // lists of 8 fit, the third job is one too many, and so is the second single check.
  ambrelle::service::ServiceLimits limits;
  limits.max_body = 65536;
  limits.max_list = 10;
  limits.max_jobs = 2;
  limits.max_checks = 1;
  return limits;
}

class LimitedApiTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()) << service_.error(); }
  Service service_{SmallLimits()};
};

// The requests over the small limits.
class ApiErrorOnLimitedTest : public LimitedApiTest, public testing::WithParamInterface<BadRequest> {};

TEST_F(LimitedApiTest, TooManyJobsAndChecksAtOnceAndStopping) {
  // Two slow jobs fill the job limit.
  std::string first, second;
  // Eight addresses stay under the list limit of 10 and, being slow, keep both jobs running while
  // the third is posted.
  for (std::string* id : {&first, &second}) {
    Reply r = service_.Post("/v1/jobs", SlowList(8), "text/plain");
    ASSERT_EQ(r.status, 201) << r.body;
    *id = r.Json()["id"];
  }
  Reply third = service_.Post("/v1/jobs", SlowList(1), "text/plain");
  EXPECT_EQ(third.status, 429) << third.body;
  EXPECT_NE(third.Json()["error"].get<std::string>().find("too many jobs"), std::string::npos);
  EXPECT_NE(third.headers.find("Retry-After"), third.headers.end());

  // One check at once: a second one while the first waits on slow.test.
  std::atomic<int> first_status{0};
  std::thread slow([&] {
    // Written by the other thread and read after the join.
    first_status = service_.Post("/v1/check", R"({"address": "u40@slow.test"})", "application/json").status;
  });
  bool holding = false;
  // Starting the thread does not mean that its request has arrived. The loop asks the metrics
  // until the service itself counts one single check, and only then is the second check sure to
  // meet a full limit.
  for (int i = 0; i < 400 && !holding; ++i) {
    holding = service_.Get("/metrics").body.find("ambrelle_single_checks 1\n") != std::string::npos;
    if (!holding) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(holding);
  Reply busy = service_.Post("/v1/check", R"({"address": "alice@good.test"})", "application/json");
  // The join comes before the replies are judged, so the status of the first check is final. It
  // must be 200: turning the second one away does not disturb the first.
  slow.join();
  EXPECT_EQ(busy.status, 429) << busy.body;
  EXPECT_NE(busy.Json()["error"].get<std::string>().find("too many checks"), std::string::npos);
  EXPECT_EQ(first_status, 200);

  // Once the jobs end there is room again.
  EXPECT_EQ(service_.WaitForEnd(first)["state"], "done");
  EXPECT_EQ(service_.WaitForEnd(second)["state"], "done");
  // The two ended jobs have not been deleted, yet a new one is accepted under a limit of 2, so
  // only jobs that have not ended count.
  EXPECT_EQ(service_.Post("/v1/jobs", SlowList(1), "text/plain").status, 201);

  // A stopping service turns requests away with 503 (health says so too).
  service_.api()->BeginStopping();
  // The service still answers while it stops, so a client gets a status and a reason and not a
  // broken connection.
  Reply late = service_.Post("/v1/check", R"({"address": "alice@good.test"})", "application/json");
  EXPECT_EQ(late.status, 503);
  EXPECT_NE(late.Json()["error"].get<std::string>().find("stopping"), std::string::npos);
  EXPECT_EQ(service_.Get("/healthz", false).status, 503);
}

TEST_P(ApiErrorOnLimitedTest, AnswersWithAStatusAndAMessage) { ExpectRefused(service_, GetParam()); }

// Each row can meet only one limit. The 70000 letters are a single line, so the list limit does
// not apply, and eleven slow addresses are only 144 bytes, far below the body limit.
INSTANTIATE_TEST_SUITE_P(
    Requests, ApiErrorOnLimitedTest,
    testing::Values(
        BadRequest{"OversizedBody", "POST", "/v1/jobs", std::string(70000, 'a'), "text/plain", nullptr, 413,
                   "larger than 65536 bytes"},
        BadRequest{"ListTooLong", "POST", "/v1/jobs", SlowList(11), "text/plain", nullptr, 413, "at most 10"}),
    [](const testing::TestParamInfo<BadRequest>& p) { return std::string(p.param.name); });

TEST_F(ApiTest, JobStoppedWhileItRuns) {
  Reply made = service_.Post("/v1/jobs", SlowJobAlone(40), "application/json");
  ASSERT_EQ(made.status, 201) << made.body;
  std::string id = made.Json()["id"];
  json job;
  // Asks up to 500 times, 5 ms apart, until at least one row is stored, so that the job is stopped
  // after it has begun to give results.
  for (int i = 0; i < 500; ++i) {
    job = service_.Get("/v1/jobs/" + id).Json();
    if (job["done"].get<long>() > 0) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_GT(job["done"].get<long>(), 0) << job.dump();
  Reply stopped = service_.Delete("/v1/jobs/" + id);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  json s = stopped.Json();
  // DELETE on a running job cancels it and keeps it, with the rows stored so far.
  EXPECT_EQ(s["state"], "cancelled");
  long done = s["done"];
  // Had all 40 finished first, the test would show nothing about stopping.
  EXPECT_LT(done, 40);
  // Nothing more is checked or stored for it.
  uint64_t rcpt = service_.world().counters().command(mailsim::Verb::kRcpt);
  // The RCPT count was taken after the reply to the DELETE. Waiting eight times the slow delay
  // gives a check that was still alive the time to send its command and be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(kSlowMs * 8));
  EXPECT_EQ(service_.world().counters().command(mailsim::Verb::kRcpt), rcpt);
  json later = service_.Get("/v1/jobs/" + id).Json();
  EXPECT_EQ(later["done"], done);
  EXPECT_EQ(later["state"], "cancelled");
  // Its rows stay readable.
  EXPECT_EQ(CsvRows(service_.Get("/v1/jobs/" + id + "/results").body).size(), static_cast<size_t>(done));
  // The second DELETE removes it.
  EXPECT_EQ(service_.Delete("/v1/jobs/" + id).Json()["deleted"], true);
  // Cancelled counts as ended, so the second DELETE took the job away.
  EXPECT_EQ(service_.Get("/v1/jobs/" + id).status, 404);
}

TEST_F(ApiTest, ResultsStreamInOrderWhileTheJobRuns) {
  Reply made = service_.Post("/v1/jobs", SlowList(24), "text/plain");
  ASSERT_EQ(made.status, 201);
  std::string id = made.Json()["id"];
  // Without waiting: what is finished now (possibly nothing), in order.
  auto early = JsonLines(service_.Get("/v1/jobs/" + id + "/results?format=jsonl").body);
  // Starting at 1 lets an empty answer or a single row pass. The strict comparison also rules out
  // a row that comes twice.
  for (size_t i = 1; i < early.size(); ++i) EXPECT_LT(early[i - 1]["line"], early[i]["line"]);
  // Waiting: every row, in input order, the stream ends with the job.
  Reply all = service_.Get("/v1/jobs/" + id + "/results?format=jsonl&wait=true");
  ASSERT_EQ(all.status, 200);
  // This request returns only when the stream has ended, so the job needs no further waiting and
  // its state can be expected to be done below.
  auto rows = JsonLines(all.body);
  ASSERT_EQ(rows.size(), 24u) << all.body;
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i]["line"], static_cast<int>(i + 1));
    EXPECT_EQ(rows[i]["result"], "exist");
  }
  EXPECT_EQ(service_.Get("/v1/jobs/" + id).Json()["state"], "done");
  // An unknown value is refused and does not fall back to the default.
  EXPECT_EQ(service_.Get("/v1/jobs/" + id + "/results?format=xml").status, 400);
  EXPECT_EQ(service_.Get("/v1/jobs/" + id + "/results?wait=maybe").status, 400);
}

TEST_F(ApiTest, TwoClientsAtOnce) {
  // Runs on a thread of its own and reports through its own string, which the main thread reads
  // after the join. A later failure overwrites an earlier one, so the text shown is the last.
  auto client = [this](int k, std::string* failure) {
    std::string list;
    for (int i = 0; i < 30; ++i) list += "u" + std::to_string((i * 7 + k) % 50) + (i % 3 ? "@good.test\n" : "@slow.test\n");
    list += "nobody" + std::to_string(k) + "@good.test\n";
    Reply made = service_.Post("/v1/jobs", list, "text/plain");
    if (made.status != 201) {
      *failure = made.body;
      return;
    }
    // The single checks are sent before the job is waited for, so both kinds of request can be in
    // the service together.
    for (int i = 0; i < 5; ++i) {
      Reply one = service_.Post("/v1/check", json{{"address", "u" + std::to_string(i) + "@good.test"}}.dump(),
                                "application/json");
      if (one.status != 200 || one.Json()["result"] != "exist") *failure = "check: " + one.body;
    }
    json job = service_.WaitForEnd(made.Json()["id"]);
    // The 30 numbered addresses exist and the one that begins with nobody does not, which gives 31
    // rows.
    if (job["state"] != "done" || job["by_result"]["exist"] != 30 || job["by_result"]["not_exist_smtp"] != 1)
      *failure = "job: " + job.dump();
    auto rows = CsvRows(service_.Get("/v1/jobs/" + made.Json()["id"].get<std::string>() + "/results").body);
    if (rows.size() != 31) *failure = "rows: " + std::to_string(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
      if (rows[i][0] != std::to_string(i + 1)) *failure = "order at " + std::to_string(i);
  };
  std::string failure_a, failure_b;
  std::thread a(client, 1, &failure_a);
  std::thread b(client, 2, &failure_b);
  a.join();
  b.join();
  EXPECT_EQ(failure_a, "");
  EXPECT_EQ(failure_b, "");
  EXPECT_EQ(service_.Get("/v1/jobs").Json()["jobs"].size(), 2u);
}

TEST_F(ApiTest, StoppedInTheMiddleAndContinuedAfterARestart) {
  Reply made = service_.Post("/v1/jobs", SlowJobAlone(48), "application/json");
  ASSERT_EQ(made.status, 201);
  std::string id = made.Json()["id"];
  // Waits until at least five rows are stored, so that the restart has finished work to keep.
  for (int i = 0; i < 500 && service_.Get("/v1/jobs/" + id).Json()["done"].get<long>() < 5; ++i)
    std::this_thread::sleep_for(5ms);
  // A soft stop that lets nothing finish: the running checks are dropped
  // and will be asked again; the stored rows are not.
  service_.StopServing(0ms);
  ambrelle::service::JobInfo info;
  // The HTTP side is down at this point, so the job is read from the store directly.
  ASSERT_TRUE(service_.store()->GetJob(id, false, &info));
  long stored = info.done;
  EXPECT_GE(stored, 5);
  EXPECT_LT(stored, 48) << "finished before the stop: make the world slower";
  // The stop leaves the job marked as running, not cancelled, and after the restart it goes on
  // without a request from a client.
  EXPECT_EQ(info.state, ambrelle::service::JobState::kRunning);
  // Taken while nothing is served, so commands sent by the dropped checks are already in this
  // number. With 7 rows stored, exactly 41 more are expected after the restart.
  uint64_t rcpt_before = service_.world().counters().command(mailsim::Verb::kRcpt);
  ASSERT_TRUE(service_.StartServing()) << service_.error();
  json job = service_.WaitForEnd(id);
  ASSERT_EQ(job["state"], "done") << job.dump();
  // The count includes the rows from before the stop, so it must reach 48 and not 48 less the
  // stored ones.
  EXPECT_EQ(job["done"], 48);
  EXPECT_EQ(job["by_result"]["exist"], 48);
  // Only the lines without a stored row were asked after the restart.
  EXPECT_EQ(service_.world().counters().command(mailsim::Verb::kRcpt) - rcpt_before,
            static_cast<uint64_t>(48 - stored));
  auto rows = CsvRows(service_.Get("/v1/jobs/" + id + "/results").body);
  ASSERT_EQ(rows.size(), 48u);
  std::set<std::string> lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Rows from before and after the restart must join into one sequence in input order, with no
    // line missing or given twice.
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    lines.insert(rows[i][0]);
  }
  EXPECT_EQ(lines.size(), 48u);
}

}  // namespace
}  // namespace service_test
