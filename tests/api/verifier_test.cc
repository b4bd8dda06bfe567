// orblib::Verifier: results as values by callback and future, grouping by
// domain, per-call options that leave the process's settings alone,
// time-outs and stops that need no polling, and addresses a lost session
// left unasked checked again.
#include "orblib/verifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/check_fixture.h"

namespace check_test {
namespace {

using orblib::Code;
using testing::HasSubstr;

// Results by line, as the callbacks deliver them.
class Collector {
 public:
  orblib::ResultCallback Callback() {
    return [this](orblib::CheckId id, const orblib::Result& result) {
      std::lock_guard<std::mutex> lock(mu_);
      by_line_[result.line] = result;
      ids_[result.line] = id;
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n, int timeout_ms = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return by_line_.size() >= n; });
  }
  orblib::Result operator[](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    return by_line_[line];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, orblib::Result> by_line_;
  std::map<std::string, orblib::CheckId> ids_;
};

class VerifierTest : public CheckTest {};

TEST_F(VerifierTest, ResultsComeAsValuesGroupedByDomain) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok a"}, {"c@y.test", "250 Ok c"}});
  Collector results;
  {
    orblib::Verifier verifier;
    std::vector<orblib::CheckId> ids = verifier.SubmitAll(
        {"Ann <a@x.test>", "b@X.test", "no address here", "c@y.test"}, results.Callback());
    ASSERT_EQ(ids.size(), 4u);
    ASSERT_TRUE(results.WaitFor(4));
    verifier.WaitIdle();
    EXPECT_EQ(verifier.Pending(), 0u);
  }
  orblib::Result a = results["Ann <a@x.test>"];
  EXPECT_EQ(a.address, "a@x.test");
  EXPECT_EQ(a.code, Code::kExists);
  EXPECT_EQ(a.reason, "mailbox_exists");  // the verdict's word
  EXPECT_EQ(a.exchanger, "127.0.0.1");
  EXPECT_EQ(a.reply, "250 Ok a");
  EXPECT_EQ(a.comment, "127.0.0.1 \"250 Ok a\"");
  EXPECT_THAT(a.log, HasSubstr("RCPT TO:<a@x.test>"));
  EXPECT_EQ(a.log.find('\r'), std::string::npos);
  EXPECT_EQ(a.catch_all, orblib::CatchAll::kNotProbed);

  orblib::Result b = results["b@X.test"];
  EXPECT_EQ(b.code, Code::kNotExistSmtp);
  EXPECT_EQ(b.reply.substr(0, 3), "550");
  EXPECT_EQ(b.reason, "mailbox_missing");

  orblib::Result bad = results["no address here"];
  EXPECT_EQ(bad.code, Code::kBadSyntax);
  EXPECT_EQ(bad.address, "");
  EXPECT_FALSE(bad.comment.empty());

  EXPECT_EQ(results["c@y.test"].code, Code::kExists);
  // x.test (in either letter case) was one session, y.test another.
  EXPECT_EQ(smtp.connections(), 2);
}

TEST_F(VerifierTest, PerCallOptionsLeaveTheProcessSettingsAlone) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok"}});
  orblib::Verifier verifier;
  orblib::CheckOptions options;
  options.sender = "probe@options.test";
  options.greeting_name = "greeter.options.test";
  options.keep_log = false;
  orblib::Result r = verifier.Check("a@x.test", options).get();
  EXPECT_EQ(r.code, Code::kExists);
  EXPECT_EQ(r.log, "");
  std::string commands = Commands(0);
  EXPECT_THAT(commands, HasSubstr("HELO greeter.options.test"));
  EXPECT_THAT(commands, HasSubstr("MAIL FROM:<probe@options.test>"));
  EXPECT_STREQ(settings.YourEmail, "verifier@client.test");
  EXPECT_STREQ(settings.YourDomain, "client.test");
  EXPECT_EQ(settings.LogsOff, 0);
}

TEST_F(VerifierTest, StrictLocalPartsAreTheCallsOwn) {
  // One call holds addresses to RFC 5321, the other keeps the lenient
  // reader; the process's verdict features are not touched.
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"\"john smith\"@x.test", "250 Ok quoted"}});
  const std::string long_local = std::string(65, 'a') + "@x.test";
  orblib::Verifier verifier;
  orblib::CheckOptions strict;
  strict.strict_local_parts = true;
  std::vector<std::future<orblib::Result>> held =
      verifier.CheckAll({long_local, "John <\"john smith\"@x.test>"}, strict);
  orblib::Result too_long = held[0].get();
  EXPECT_EQ(too_long.code, Code::kBadSyntax);
  EXPECT_EQ(too_long.reason, "syntax");
  EXPECT_EQ(too_long.comment, Message(561));
  orblib::Result quoted = held[1].get();
  EXPECT_EQ(quoted.address, "\"john smith\"@x.test");
  EXPECT_EQ(quoted.reply, "250 Ok quoted");
  // Without the option the long local part is asked like any other.
  orblib::Result lenient = verifier.Check(long_local).get();
  EXPECT_NE(lenient.code, Code::kBadSyntax);
  EXPECT_EQ(lenient.address, long_local);
}

TEST_F(VerifierTest, ATimeOutEndsTheCheckWithoutAnyonePolling) {
  ServeDns(scripted_dns::SilentScript());
  orblib::Verifier verifier;
  orblib::CheckOptions options;
  options.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  std::future<orblib::Result> future = verifier.Check("bob@x.test", options);
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  orblib::Result r = future.get();
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, Code::kUnknown);
  EXPECT_EQ(r.reason, "check_timeout");
  EXPECT_EQ(r.comment, Message(476));
  EXPECT_GE(took, std::chrono::milliseconds(300));
}

TEST_F(VerifierTest, StopEndsOneCheckAndTheDestructorTheRest) {
  ServeDns(scripted_dns::SilentScript());
  Collector results;
  {
    orblib::Verifier verifier;
    orblib::CheckId first = verifier.Submit("one@x.test", results.Callback());
    verifier.Submit("two@y.test", results.Callback());
    ASSERT_TRUE(dns->WaitForQueries(2, std::chrono::milliseconds(5000)));
    EXPECT_TRUE(verifier.Stop(first));
    ASSERT_TRUE(results.WaitFor(1));
    EXPECT_TRUE(results["one@x.test"].stopped);
    EXPECT_EQ(results["one@x.test"].reason, "stopped");
    EXPECT_FALSE(verifier.Stop(first));  // already delivered
    EXPECT_FALSE(verifier.Stop(12345));
    // Pending counts a check until its callback has returned.
    EXPECT_TRUE(WaitUntil([&] { return verifier.Pending() == 1u; }));
  }
  // The destructor stopped the other one and delivered it.
  EXPECT_TRUE(results["two@y.test"].stopped);
}

TEST_F(VerifierTest, StopQueuedEndsWhatWaitsAndLetsTheRunningFinish) {
  // One check at a time against a DNS server that never answers: the first
  // runs until its time-out, the other two wait and are what a soft stop
  // ends, without a query of their own.
  ServeDns(scripted_dns::SilentScript());
  orblib::VerifierOptions setup;
  setup.max_parallel = 1;
  setup.defaults.timeout = std::chrono::milliseconds(500);
  orblib::Verifier verifier(setup);
  std::vector<std::future<orblib::Result>> futures =
      verifier.CheckAll({"a@x.test", "b@y.test", "c@z.test"});
  ASSERT_TRUE(dns->WaitForQueries(1, std::chrono::milliseconds(5000)));
  verifier.StopQueued();
  orblib::Result b = futures[1].get();
  orblib::Result c = futures[2].get();
  EXPECT_TRUE(b.stopped);
  EXPECT_TRUE(c.stopped);
  orblib::Result a = futures[0].get();
  EXPECT_FALSE(a.stopped);
  EXPECT_TRUE(a.timed_out);
  for (const auto& query : dns->queries()) EXPECT_THAT(query.name, HasSubstr("x.test"));
}

TEST_F(VerifierTest, AddressesALostSessionLeftUnaskedAreAskedAgain) {
  ServeMx({{10, "127.0.0.1"}});
  // The first session answers a and hangs up; the next one knows everyone.
  smtp.AddScript(SessionOpened()
                     .Then(sim::smtp::ExpectCommand("RCPT TO:"))
                     .Send(sim::smtp::Line("250 Ok a"))
                     .Close());
  sim::smtp::MailServerOptions mail;
  mail.mailboxes = {{"b@x.test", "250 Ok b"}, {"c@x.test", "250 Ok c"}};
  ServeSmtp(sim::smtp::MailServer(mail));
  orblib::Verifier verifier;
  std::vector<std::future<orblib::Result>> futures = verifier.CheckAll({"a@x.test", "b@x.test", "c@x.test"});
  ASSERT_EQ(futures.size(), 3u);
  std::vector<orblib::Result> results;
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    results.push_back(future.get());
  }
  EXPECT_EQ(results[0].code, Code::kExists);
  EXPECT_EQ(results[1].code, Code::kExists);
  EXPECT_EQ(results[1].reply, "250 Ok b");
  EXPECT_EQ(results[2].reply, "250 Ok c");
  EXPECT_EQ(smtp.connections(), 2);
}

TEST_F(VerifierTest, GroupSizeAndParallelLimit) {
  ServeMx({{10, "127.0.0.1"}});
  ServeMailboxes({{"a@x.test", "250 Ok"}, {"b@x.test", "250 Ok"}, {"c@x.test", "250 Ok"}});
  orblib::VerifierOptions setup;
  setup.max_parallel = 1;
  setup.defaults.group_size = 2;
  orblib::Verifier verifier(setup);
  std::vector<std::future<orblib::Result>> futures = verifier.CheckAll({"a@x.test", "b@x.test", "c@x.test"});
  for (auto& future : futures) EXPECT_EQ(future.get().code, Code::kExists);
  EXPECT_EQ(smtp.connections(), 2);  // a and b together, then c
}

}  // namespace
}  // namespace check_test
