// The bulk scheduler driving the library against a simulated mail world.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orblib/control.h"
#include "orblib/email_verify.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "sched/check_scheduler.h"
#include "sim/world/mail_world.h"

namespace {

using Clock = std::chrono::steady_clock;

mailsim::DomainSpec Domain(const char* name, mailsim::Behaviour b, std::vector<std::string> boxes,
                           uint32_t latency_ms) {
  mailsim::DomainSpec d;
  d.name = name;
  d.behaviour = b;
  d.mailboxes = std::move(boxes);
  d.latency_ms = latency_ms;
  return d;
}

class SchedulerTest : public testing::Test {
 protected:
  void SetUp() override {
    mailsim::WorldSpec spec;
    std::vector<std::string> boxes;
    for (int i = 0; i < 40; ++i) boxes.push_back("u" + std::to_string(i));
    spec.domains.push_back(Domain("quick.test", mailsim::Behaviour::kMailboxes, boxes, 5));
    spec.domains.push_back(Domain("slow.test", mailsim::Behaviour::kMailboxes, boxes, 150));
    spec.domains.push_back(Domain("silent.test", mailsim::Behaviour::kSilent, {}, 0));
    std::string error;
    ASSERT_TRUE(world_.Start(spec, mailsim::ServerOptions{}, &error)) << error;
    CM_settings* s = control.GetSettingsPtr();
    std::snprintf(s->PrimaryDNS, sizeof(s->PrimaryDNS), "%s", world_.dns_endpoint().c_str());
    s->SecondaryDNS[0] = '\0';
    s->Timeout = 1;
    SetDefaultSmtpPort(world_.smtp_port());
  }
  void TearDown() override { world_.Stop(); }

  static std::unique_ptr<CEmailVerify> Record(const std::string& address) {
    auto v = std::make_unique<CEmailVerify>();
    v->record.SetEmail(address.c_str(), 0, 1);
    return v;
  }
  // Pumps until `done` holds `count` reports or `limit` passes.
  bool PumpUntil(sched::CheckScheduler* s, size_t count, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (done_.size() < count && Clock::now() < deadline) {
      if (!s->Pump()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done_.size() >= count;
  }
  sched::CheckScheduler::DoneFn Collect() {
    return [this](const sched::Finished& f) {
      done_[f.ordinal] = f.verify->record.result.load();
      attempts_[f.ordinal] = f.attempt;
    };
  }

  mailsim::MailWorld world_;
  std::map<uint64_t, int> done_;
  std::map<uint64_t, int> attempts_;
};

TEST_F(SchedulerTest, ASilentServerFirstHoldsOneSlotNotTheRun) {
  for (bool grouping : {false, true}) {
    SCOPED_TRACE(grouping ? "grouping" : "alone");
    done_.clear();
    sched::SchedulerOptions o;
    o.threads = 3;
    o.grouping = grouping;
    o.group_size = 4;
    sched::CheckScheduler s(o, Collect());
    s.Add(0, Record("nobody@silent.test"), "silent.test");
    for (uint64_t i = 1; i <= 30; ++i) s.Add(i, Record("u" + std::to_string(i) + "@quick.test"), "quick.test");
    s.EndOfInput();
    ASSERT_TRUE(PumpUntil(&s, 30, std::chrono::seconds(20)));
    // Every other row is known while the first one still waits for its server.
    EXPECT_EQ(done_.count(0), 0u);
    EXPECT_EQ(s.running(), 1u);
    for (uint64_t i = 1; i <= 30; ++i) EXPECT_EQ(done_[i], Exist) << i;
    s.StopNow();
    EXPECT_TRUE(s.idle());
    EXPECT_EQ(done_.count(0), 0u);  // stopped, not reported
  }
}

TEST_F(SchedulerTest, AtTheEndOfTheListGroupsSpreadOverEverySlot) {
  // Ten records of one slow exchanger and ten slots: ten sessions of one,
  // not one session of ten that holds the end of the run.
  sched::SchedulerOptions o;
  o.threads = 10;
  o.group_size = 10;
  sched::CheckScheduler s(o, Collect());
  for (uint64_t i = 0; i < 10; ++i) s.Add(i, Record("u" + std::to_string(i) + "@slow.test"), "slow.test");
  s.EndOfInput();
  ASSERT_TRUE(PumpUntil(&s, 10, std::chrono::seconds(20)));
  EXPECT_EQ(s.sessions_started(), 10u);

  // While the list is still coming, groups are full.
  done_.clear();
  sched::CheckScheduler full(o, Collect());
  for (uint64_t i = 0; i < 20; ++i) full.Add(i, Record("u" + std::to_string(i) + "@quick.test"), "quick.test");
  ASSERT_TRUE(PumpUntil(&full, 20, std::chrono::seconds(20)));
  EXPECT_EQ(full.sessions_started(), 2u);
}

TEST_F(SchedulerTest, TheRetryHookChecksARecordAgainAfterItsDelay) {
  sched::SchedulerOptions o;
  o.threads = 2;
  o.grouping = false;
  sched::CheckScheduler s(o, Collect());
  std::vector<Clock::time_point> asked;
  s.SetRetryHook([&](const sched::Finished& f) {
    asked.push_back(Clock::now());
    // The first answer of record 1 is taken for a temporary one.
    return f.ordinal == 1 && f.attempt == 1 ? std::chrono::milliseconds(200) : std::chrono::milliseconds(-1);
  });
  s.Add(0, Record("u0@quick.test"), "quick.test");
  s.Add(1, Record("u1@quick.test"), "quick.test");
  s.EndOfInput();
  // Both first answers are in: record 0 is reported, record 1 waits.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (asked.size() < 2 && Clock::now() < deadline)
    if (!s.Pump()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(done_.count(0), 1u);
  EXPECT_EQ(done_.count(1), 0u);
  EXPECT_EQ(s.waiting(), 1u);  // record 1 waits without a slot
  EXPECT_EQ(s.running(), 0u);
  EXPECT_GE(s.NextDue().count(), 0);
  ASSERT_TRUE(PumpUntil(&s, 2, std::chrono::seconds(20)));
  EXPECT_EQ(attempts_[1], 2);
  EXPECT_EQ(attempts_[0], 1);
  EXPECT_EQ(done_[1], Exist);
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_GE(asked[2] - asked[0], std::chrono::milliseconds(200));
  EXPECT_TRUE(s.idle());
}

TEST_F(SchedulerTest, OneExchangerGetsNoMoreSessionsThanItsLimitWhileOthersGoOn) {
  sched::SchedulerOptions o;
  o.threads = 6;
  o.grouping = false;
  o.per_exchanger = 2;
  sched::CheckScheduler s(o, Collect());
  for (uint64_t i = 0; i < 8; ++i) s.Add(i, Record("u" + std::to_string(i) + "@slow.test"), "slow.test");
  for (uint64_t i = 8; i < 12; ++i) s.Add(i, Record("u" + std::to_string(i) + "@quick.test"), "quick.test");
  s.EndOfInput();
  s.Pump();
  EXPECT_EQ(s.running(), 4u);  // two of slow.test, two of quick.test: the slots skip what is held
  int most_slow = 0;
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (done_.size() < 12 && Clock::now() < deadline) {
    if (!s.Pump()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    most_slow = std::max(most_slow, s.open_sessions("slow.test"));
    ASSERT_LE(s.running(), 4u);
  }
  EXPECT_EQ(most_slow, 2);
  ASSERT_EQ(done_.size(), 12u);
  for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(done_[i], Exist) << i;
  // Quick ones finished long before the slow ones that were held back.
  EXPECT_EQ(world_.counters().command(mailsim::Verb::kRcpt), 12u);

  // A paused exchanger takes no session until its pause is over; the
  // others are not held up.
  done_.clear();
  sched::CheckScheduler paused(o, Collect());
  paused.PauseExchanger("slow.test", std::chrono::milliseconds(400));
  auto start = Clock::now();
  paused.Add(0, Record("u0@slow.test"), "slow.test");
  paused.Add(1, Record("u1@quick.test"), "quick.test");
  paused.EndOfInput();
  paused.Pump();
  EXPECT_EQ(paused.running(), 1u);
  ASSERT_TRUE(PumpUntil(&paused, 1, std::chrono::seconds(10)));
  EXPECT_EQ(done_.count(1), 1u);
  ASSERT_TRUE(PumpUntil(&paused, 2, std::chrono::seconds(10)));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(400));
}

TEST_F(SchedulerTest, AStopBeforeTheEndDropsWhatIsUnfinished) {
  sched::SchedulerOptions o;
  o.threads = 2;
  o.grouping = false;
  sched::CheckScheduler s(o, Collect());
  for (uint64_t i = 0; i < 6; ++i) s.Add(i, Record("u" + std::to_string(i) + "@slow.test"), "slow.test");
  s.Pump();
  EXPECT_EQ(s.running(), 2u);
  s.StopStarting();
  // The two running ones finish; nothing else starts.
  ASSERT_TRUE(PumpUntil(&s, 2, std::chrono::seconds(20)));
  for (int i = 0; i < 20; ++i) s.Pump();
  EXPECT_EQ(s.running(), 0u);
  EXPECT_EQ(done_.size(), 2u);
  EXPECT_EQ(s.waiting(), 4u);
  s.StopNow();
  EXPECT_TRUE(s.idle());
}

}  // namespace
