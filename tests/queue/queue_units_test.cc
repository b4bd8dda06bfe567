// The parts of the scale-out path that need no server: where credentials
// come from, how a job's lines become batches, and the batch message.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "queue/batch.h"
#include "queue/credentials.h"
#include "tests/support/temp_dir.h"

namespace {

using ambrelle::queue::Batch;
using ambrelle::queue::Endpoints;
using ambrelle::service::JobLine;
using ambrelle::service::PendingLine;

// Sets environment variables for one test and puts them back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

class CredentialsTest : public testing::Test {
 protected:
  ScopedEnv q_{"AMBRELLE_QUEUE_URL", nullptr}, d_{"AMBRELLE_DB_URL", nullptr};
  ScopedEnv qp_{"AMBRELLE_QUEUE_PASSWORD", nullptr}, dp_{"AMBRELLE_DB_PASSWORD", nullptr};
  orblib_test::TempDir dir_{"queue-credentials"};
  std::string WriteFile(const std::string& text, mode_t mode) {
    std::string path = dir_.File("credentials");
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
};

TEST_F(CredentialsTest, PasswordOnTheCommandLineIsRefused) {
  Endpoints e;
  std::string error;
  EXPECT_FALSE(ambrelle::queue::ResolveEndpoints("amqp://u:secret@h:5672", "postgresql://u@h/db", "", false, &e, &error));
  EXPECT_NE(error.find("--queue"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  EXPECT_FALSE(ambrelle::queue::ResolveEndpoints("amqp://u@h", "postgresql://u:secret@h/db", "", false, &e, &error));
  EXPECT_NE(error.find("--db"), std::string::npos) << error;
}

TEST_F(CredentialsTest, PasswordFromTheEnvironmentJoinsTheOptionsAddress) {
  ScopedEnv p("AMBRELLE_QUEUE_PASSWORD", "p@ss:w/rd");
  ScopedEnv d("AMBRELLE_DB_URL", "postgresql://app:dbpw@db.example:5433/jobs");
  Endpoints e;
  std::string error;
  ASSERT_TRUE(ambrelle::queue::ResolveEndpoints("amqp://worker@broker:5672/prod", "", "", false, &e, &error)) << error;
  EXPECT_EQ(e.queue_url, "amqp://worker:p%40ss%3Aw%2Frd@broker:5672/prod");
  EXPECT_EQ(e.db_url, "postgresql://app:dbpw@db.example:5433/jobs");
  EXPECT_EQ(ambrelle::queue::RedactUrl(e.queue_url), "amqp://worker:***@broker:5672/prod");
  EXPECT_EQ(ambrelle::queue::RedactUrl(e.db_url), "postgresql://app:***@db.example:5433/jobs");
  EXPECT_EQ(ambrelle::queue::RedactUrl("host=db password=x user=u"), "host=db password=*** user=u");
}

TEST_F(CredentialsTest, FileOnlyWhenNoOneElseMayReadIt) {
  std::string path = WriteFile("# service and workers\nqueue amqp://w@broker\nqueue-password qpw\n"
                               "db postgresql://w@db/jobs\ndb-password dpw\n", 0600);
  Endpoints e;
  std::string error;
  ASSERT_TRUE(ambrelle::queue::ResolveEndpoints("", "", path, true, &e, &error)) << error;
  EXPECT_EQ(e.queue_url, "amqp://w:qpw@broker");
  EXPECT_EQ(e.db_url, "postgresql://w:dpw@db/jobs");

  chmod(path.c_str(), 0644);
  EXPECT_FALSE(ambrelle::queue::ResolveEndpoints("", "", path, true, &e, &error));
  EXPECT_NE(error.find("read by others"), std::string::npos) << error;
  // A named file that is missing is an error; the default one may be absent.
  EXPECT_FALSE(ambrelle::queue::ResolveEndpoints("", "", dir_.File("none"), true, &e, &error));
  EXPECT_FALSE(ambrelle::queue::ResolveEndpoints("", "", dir_.File("none"), false, &e, &error));
  EXPECT_NE(error.find("no address for the broker"), std::string::npos) << error;
}

std::vector<PendingLine> Lines(const std::vector<std::string>& texts) {
  std::vector<PendingLine> lines;
  for (size_t i = 0; i < texts.size(); ++i)
    lines.push_back(PendingLine{static_cast<long>(i) + 10, JobLine{static_cast<int>(i) + 1, texts[i]}});
  return lines;
}

// Seqs of each batch.
std::vector<std::vector<long>> Shape(const std::vector<Batch>& batches) {
  std::vector<std::vector<long>> out;
  for (const Batch& b : batches) {
    out.emplace_back();
    for (const PendingLine& l : b.lines) out.back().push_back(l.seq);
  }
  return out;
}

TEST(MakeBatchesTest, OneDomainPerBatchUpToTheGroupSize) {
  auto lines = Lines({"a@x.test", "b@Y.test", "c@X.TEST", "d@x.test", "bad line", "e@y.test", "\"F\" <f@x.test>"});
  std::vector<Batch> grouped = ambrelle::queue::MakeBatches("j", lines, true, 2);
  EXPECT_EQ(Shape(grouped), (std::vector<std::vector<long>>{{10, 12}, {11, 15}, {13, 16}, {14}}));
  for (const Batch& b : grouped) EXPECT_EQ(b.job, "j");
  std::vector<Batch> plain = ambrelle::queue::MakeBatches("j", lines, false, 3);
  EXPECT_EQ(Shape(plain), (std::vector<std::vector<long>>{{10, 11, 12}, {13, 14, 15}, {16}}));
  EXPECT_TRUE(ambrelle::queue::MakeBatches("j", {}, true, 10).empty());
}

TEST(BatchMessageTest, RoundTripAndForeignMessages) {
  Batch b{"0123456789abcdef", Lines({"a@x.test", "name,\"b@y.test\""})};
  Batch back;
  ASSERT_TRUE(ambrelle::queue::DecodeBatch(ambrelle::queue::EncodeBatch(b), &back));
  EXPECT_EQ(back.job, b.job);
  ASSERT_EQ(back.lines.size(), 2u);
  EXPECT_EQ(back.lines[1].seq, 11);
  EXPECT_EQ(back.lines[1].line.line_no, 2);
  EXPECT_EQ(back.lines[1].line.text, "name,\"b@y.test\"");
  for (const char* foreign : {"", "hello", "{}", "{\"job\":\"j\",\"lines\":[]}", "{\"job\":1,\"lines\":[[1,1,\"a\"]]}",
                              "{\"job\":\"j\",\"lines\":[[1,\"a\"]]}"})
    EXPECT_FALSE(ambrelle::queue::DecodeBatch(foreign, &back)) << foreign;
}

}  // namespace
