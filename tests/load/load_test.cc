// A thousand checks at once (some of them groups) against the simulated
// mail world, some stopped softly (LightStop, IsNotStoped polled until the
// worker left, then Stop), some hard (Stop), at random moments, round after
// round. Every wait has a
// deadline that fails the test; no record hears from its check after the
// stop; every record ends Ready or Complete with its verdict; and once the
// records are gone, so are their engines and threads, and the memory they
// took (the sanitizer builds check leaks and races with fewer checks).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orblib/email_verify.h"
#include "sim/world/mail_world.h"
#include "tests/engine/check_fixture.h"
#include "tests/faults/fault_steps.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define LOAD_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LOAD_UNDER_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define LOAD_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LOAD_UNDER_TSAN 1
#endif
#endif

namespace check_test {
namespace {

#if defined(LOAD_UNDER_TSAN)
constexpr int kChecks = 300;
#elif defined(LOAD_UNDER_SANITIZER)
constexpr int kChecks = 600;
#else
constexpr int kChecks = 1000;
#endif
constexpr int kRounds = 3;
constexpr int kDeadlineMs = 30000;

constexpr int kDomains = 8;   // yes0.load.test ... with mailboxes u0..u9
constexpr int kMailboxes = 10;

enum Plan { kRun, kHardStop, kSoftStop };

// One record of a check: the master, or a member of its group.
struct Rec {
  int32_t expected = Unknown;
  std::unique_ptr<CEmailVerify> contact;
  // What the record held once its check's stop was over; it must never change.
  int32_t state_after_stop = Empty;
  size_t log_after_stop = 0;
};

struct Check {
  Plan plan = kRun;
  bool silent = false;  // its relay never answers: only a stop ends it
  bool stopped = false;
  std::vector<Rec> recs;  // the master first
  CEmailVerify& master() { return *recs[0].contact; }
};

size_t LogSize(CEmailVerify& c) {
  const char* log = c.GetLogString();
  return log == nullptr ? 0 : std::strlen(log);
}

class Load : public CheckTest {
 protected:
  void SetUp() override {
    CheckTest::SetUp();
    // A thousand clients and a thousand sessions, in one process.
    // Three descriptors a check at most (its connection, the server's end,
    // a DNS socket); where the hard limit is lower, fewer checks.
    const uint64_t limit = mailsim::RaiseFileLimit(4096 + 4u * kChecks);
    checks_ = static_cast<int>(std::min<uint64_t>(kChecks, limit > 256 ? (limit - 256) / 3 : 0));
    ASSERT_GE(checks_, 50) << "descriptor limit " << limit;
    RecordProperty("checks", checks_);
    mailsim::WorldSpec spec;
    for (int d = 0; d < kDomains; ++d) {
      mailsim::DomainSpec domain;
      domain.name = "yes" + std::to_string(d) + ".load.test";
      for (int m = 0; m < kMailboxes; ++m) domain.mailboxes.push_back("u" + std::to_string(m));
      domain.latency_ms = 5 + 5 * static_cast<uint32_t>(d);  // 5 to 40 ms a reply
      spec.domains.push_back(domain);
    }
    mailsim::DomainSpec silent;
    silent.name = "silent.load.test";
    silent.behaviour = mailsim::Behaviour::kSilent;
    spec.domains.push_back(silent);
    mailsim::ServerOptions options;
    options.smtp_threads = 4;
    std::string error;
    ASSERT_TRUE(world.Start(spec, options, &error)) << error;
    SetText(settings.PrimaryDNS, world.dns_endpoint());
    SetDefaultSmtpPort(world.smtp_port());
    settings.DontUseCache = 0;  // the cache is shared by every check: under load too
  }
  void TearDown() override {
    CheckTest::TearDown();
    world.Stop();
  }

  // One round: checks_ checks started at once (every eighth a group of
  // three on one session), stopped at random moments.
  void Round(std::mt19937& rng, int round) {
    const long threads_before = faults::ProcStatus("Threads");
    std::vector<Check> checks(static_cast<size_t>(checks_));
    int number = 0;
    for (int i = 0; i < checks_; ++i) {
      Check& c = checks[static_cast<size_t>(i)];
      int pick = static_cast<int>(rng() % 20);
      const bool group = pick >= 2 && i % 8 == 0;
      const std::string domain = "@yes" + std::to_string(rng() % kDomains) + ".load.test";
      for (int r = 0; r < (group ? 3 : 1); ++r) {
        Rec rec;
        std::string address;
        if (pick == 0) {
          c.silent = true;
          address = "x" + std::to_string(i) + "@silent.load.test";
        } else if (pick == 1) {
          address = "x" + std::to_string(i) + "@nowhere" + std::to_string(i % 7) + ".test";
          rec.expected = NotExistDns;
        } else {
          int box = static_cast<int>(rng() % (kMailboxes + 4));  // some that don't exist
          address = "u" + std::to_string(box) + domain;
          rec.expected = box < kMailboxes ? Exist : NotExistSmtp;
        }
        rec.contact = std::make_unique<CEmailVerify>();
        ASSERT_EQ(rec.contact->SetEmail(address.c_str(), nullptr, nullptr, ++number), 1) << address;
        c.recs.push_back(std::move(rec));
      }
      int how = static_cast<int>(rng() % 4);
      c.plan = how < 2 ? kRun : how == 2 ? kHardStop : kSoftStop;
      if (c.silent && c.plan == kRun) c.plan = kHardStop;
    }
    for (Check& c : checks) {
      if (c.recs.size() == 1) {
        ASSERT_EQ(c.master().Start(), 1);
        continue;
      }
      std::vector<void*> members;
      for (size_t r = 1; r < c.recs.size(); ++r) members.push_back(c.recs[r].contact->GetCMEmailPtr());
      ASSERT_EQ(c.master().CheckBulkEmail(static_cast<int>(members.size()), members.data()),
                static_cast<int>(members.size()));
    }
    const int started_live = VerifyEmail::LiveCount();

    // Stops at random moments, in random order; soft stops are finished
    // (the worker gone, then a hard stop) as the host does.
    auto note_stop = [](Check* c) {
      c->stopped = true;
      for (Rec& rec : c->recs) {
        rec.state_after_stop = rec.contact->GetObjectStatus();
        rec.log_after_stop = LogSize(*rec.contact);
      }
    };
    std::vector<Check*> order;
    for (Check& c : checks) {
      if (c.plan != kRun) order.push_back(&c);
    }
    std::shuffle(order.begin(), order.end(), rng);
    std::vector<Check*> soft;
    for (Check* c : order) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));  // a random moment
      if (c->plan == kHardStop) {
        c->master().Stop();
        note_stop(c);
      } else {
        c->master().LightStop();
        soft.push_back(c);
      }
    }
    for (Check* c : soft) {
      ASSERT_TRUE(WaitUntil([&] { return c->master().record.IsNotStoped() == 0; }, kDeadlineMs))
          << "soft stop never ended: " << c->master().GetEmail();
      c->master().Stop();
      note_stop(c);
    }
    for (Check& c : checks) {
      if (c.plan != kRun) continue;
      ASSERT_TRUE(WaitUntil([&] { return c.master().IsComplete() == 1; }, kDeadlineMs))
          << "never completed: " << c.master().GetEmail();
    }
    // Every worker has left (a stopped record keeps its detached engine
    // until it is checked again or destroyed, so the threads tell): nothing
    // more can reach a record.
    ASSERT_TRUE(WaitUntil([&] { return faults::ProcStatus("Threads") <= threads_before; }, kDeadlineMs))
        << faults::ProcStatus("Threads") << " threads, " << threads_before << " before the round";

    int complete = 0, ready = 0;
    for (Check& c : checks) {
      for (size_t r = 0; r < c.recs.size(); ++r) {
        Rec& rec = c.recs[r];
        SCOPED_TRACE(std::string(rec.contact->GetEmail()) + " round " + std::to_string(round));
        const int state = rec.contact->GetObjectStatus();
        ASSERT_TRUE(state == Ready || state == Complete) << state;
        if (c.stopped) {
          // No notification after the stop: same state, same log.
          EXPECT_EQ(state, rec.state_after_stop);
          EXPECT_EQ(LogSize(*rec.contact), rec.log_after_stop);
          if (c.silent) {
            EXPECT_EQ(state, Ready);
          }
        }
        if (state == Complete) {
          ++complete;
          EXPECT_EQ(rec.contact->GetObjectResult(), rec.expected) << rec.contact->GetCommentString();
        } else {
          ++ready;
          EXPECT_NE(c.plan, kRun);
        }
      }
    }
    RecordProperty("round" + std::to_string(round) + "_complete", complete);
    RecordProperty("round" + std::to_string(round) + "_ready", ready);
    RecordProperty("round" + std::to_string(round) + "_engines_at_start", started_live);
    EXPECT_GT(started_live, checks_ / 2);  // the checks did run side by side
    // Clearing the records frees every engine they still held.
    checks.clear();
    EXPECT_EQ(VerifyEmail::LiveCount(), 0);
  }

  mailsim::MailWorld world;
  int checks_ = kChecks;
};

TEST_F(Load, AThousandChecksWithRandomStops) {
  std::mt19937 rng(20261222);
  const long threads_start = faults::ProcStatus("Threads");
  long rss_warm = 0;
  for (int round = 0; round < kRounds; ++round) {
    Round(rng, round);
    if (HasFatalFailure()) return;
    EXPECT_LE(faults::ProcStatus("Threads"), threads_start);
    const long rss = faults::ProcStatus("VmRSS");
    if (round == 0) rss_warm = rss;  // allocator arenas and thread stacks are warm now
    RecordProperty("round" + std::to_string(round) + "_rss_kb", static_cast<int>(rss));
  }
  const uint64_t peak = world.counters().sessions_peak;
  RecordProperty("sessions_peak", static_cast<int>(peak));
  RecordProperty("rss_growth_kb", static_cast<int>(faults::ProcStatus("VmRSS") - rss_warm));
#if !defined(LOAD_UNDER_SANITIZER)
  // Memory back to where the first round left it: later rounds hold nothing
  // more (the sanitizers keep freed memory in quarantine; they check leaks).
  EXPECT_LT(faults::ProcStatus("VmRSS") - rss_warm, 32L * 1024)
      << rss_warm << " kB after the first round";
#endif
}

}  // namespace
}  // namespace check_test
