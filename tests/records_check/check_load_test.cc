// Five hundred records checked at once (single checks and groups of five),
// with hard stops, soft stops and time-outs at random moments, while another
// thread keeps reading every record's state, result and texts. Every record
// ends Complete with the right verdict or back in Ready, nothing is lost,
// nothing is left running, and (under the sanitizers) nothing races or leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orblib/email_verify.h"
#include "platform/clock.h"
#include "tests/engine/check_fixture.h"

namespace check_test {
namespace {

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// A relay that knows every "yes" mailbox, refuses the rest, and never answers
// a question about a "slow" mailbox.
bool LoadDialogue(sim::ScriptConn& conn) {
  if (!conn.Send("220 load.test ready\r\n")) return false;
  conn.read_timeout_ms = 20000;
  std::string line;
  while (conn.ReadLine(&line)) {
    std::string upper = line;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (StartsWith(upper, "HELO")) {
      conn.Send("250 load.test\r\n");
    } else if (StartsWith(upper, "MAIL FROM:")) {
      conn.Send("250 Ok\r\n");
    } else if (StartsWith(upper, "RCPT TO:<SLOW")) {
      conn.WaitPeerClose();
      return false;
    } else if (StartsWith(upper, "RCPT TO:<YES")) {
      conn.Send("250 Ok\r\n");
    } else if (StartsWith(upper, "RCPT TO:")) {
      conn.Send("550 No such user\r\n");
    } else if (StartsWith(upper, "RSET")) {
      conn.Send("250 Ok\r\n");
    } else if (StartsWith(upper, "QUIT")) {
      conn.Send("221 Bye\r\n");
      return false;
    } else {
      conn.Send("502 Unknown\r\n");
    }
  }
  return false;
}

enum Plan { kRun, kHardStop, kSoftStop, kSlow };

struct Check {
  Plan plan;
  std::vector<CEmailVerify*> records;  // the master first
  std::vector<int32_t> expected;       // by record, for an answered check
};

class CheckLoad : public CheckTest {};

TEST_F(CheckLoad, FiveHundredChecksWithRandomStops) {
  settings.Timeout = 1;
  SetSmtpTimeouts(3600000, 3600000, 3600000);  // the check's own time-out comes first
  platform::VirtualClock clock(0x7FFFFFF0u);
  ServeMx({{10, "127.0.0.1"}});
  ServeSmtp(sim::Script().Then(&LoadDialogue));

  std::mt19937 rng(20261222);
  std::vector<std::unique_ptr<CEmailVerify>> contacts;
  std::vector<Check> checks;
  int number = 0;
  for (int c = 0; c < 180; ++c) {
    int size = c < 100 ? 1 : 5;  // 100 single checks, 80 groups of five
    int pick = static_cast<int>(rng() % 10);
    Check check;
    check.plan = pick < 5 ? kRun : pick < 7 ? kHardStop : pick < 9 ? kSoftStop : kSlow;
    for (int i = 0; i < size; ++i) {
      bool yes = rng() % 2 == 0;
      std::string address = (check.plan == kSlow ? "slow" : yes ? "yes" : "no") +
                            std::to_string(number++) + "@load.test";
      contacts.push_back(std::make_unique<CEmailVerify>());
      ASSERT_EQ(contacts.back()->SetEmail(address.c_str(), nullptr, nullptr, number), 1);
      check.records.push_back(contacts.back().get());
      check.expected.push_back(yes ? Exist : NotExistSmtp);
    }
    checks.push_back(std::move(check));
  }
  ASSERT_EQ(contacts.size(), 500u);

  // A host thread that keeps reading every record while the workers run.
  std::atomic<bool> reading{true};
  std::atomic<long> reads{0};
  std::thread reader([&] {
    while (reading.load()) {
      for (const auto& contact : contacts) {
        size_t n = std::strlen(contact->GetCommentString());
        const char* log = contact->GetLogString();
        if (log != nullptr) n += std::strlen(log);
        n += static_cast<size_t>(contact->GetResultGroup() + contact->GetImageIndex() +
                                 contact->ResultForSorting() + contact->GetObjectStatus());
        reads.fetch_add(static_cast<long>(n % 2) + 1);
      }
    }
  });

  for (Check& check : checks) {
    CEmailVerify* master = check.records[0];
    if (check.records.size() == 1) {
      ASSERT_EQ(master->Start(), 1);
    } else {
      std::vector<void*> members;
      for (size_t i = 1; i < check.records.size(); ++i) {
        members.push_back(check.records[i]->GetCMEmailPtr());
      }
      ASSERT_EQ(master->CheckBulkEmail(static_cast<int>(members.size()), members.data()),
                static_cast<int>(members.size()));
    }
  }

  // Stops at random moments, in random order.
  std::vector<Check*> order;
  for (Check& check : checks) order.push_back(&check);
  std::shuffle(order.begin(), order.end(), rng);
  for (Check* check : order) {
    if (check->plan != kHardStop && check->plan != kSoftStop) continue;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
    if (check->plan == kHardStop) {
      check->records[0]->Stop();
    } else {
      check->records[0]->LightStop();
    }
  }

  // The answered checks finish; soft-stopped workers end and are then
  // stopped hard, as a host does.
  for (Check& check : checks) {
    CEmailVerify* master = check.records[0];
    if (check.plan == kRun) {
      ASSERT_TRUE(WaitUntil([&] { return master->IsComplete() == 1; }, 30000));
    } else if (check.plan == kSoftStop) {
      ASSERT_TRUE(WaitUntil([&] { return master->record.IsNotStoped() == 0; }, 30000));
      master->Stop();
    }
  }
  // The slow ones are still waiting for their relay when the time-out hits.
  ASSERT_TRUE(WaitUntil([&] { return smtp.connections() > 0; }));
  for (Check& check : checks) {
    if (check.plan == kSlow) {
      EXPECT_EQ(check.records[0]->IsComplete(), 0);
    }
  }
  clock.Advance(60001);
  for (Check& check : checks) check.records[0]->IsComplete();

  reading = false;
  reader.join();
  EXPECT_GT(reads.load(), 0);

  for (Check& check : checks) {
    for (size_t i = 0; i < check.records.size(); ++i) {
      CEmailVerify* contact = check.records[i];
      SCOPED_TRACE(std::string(contact->GetEmail()) + " plan " + std::to_string(check.plan));
      int state = contact->GetObjectStatus();
      ASSERT_NE(state, Checking);
      switch (check.plan) {
        case kRun:
          ASSERT_EQ(state, Complete);
          EXPECT_EQ(contact->GetObjectResult(), check.expected[i]);
          break;
        case kHardStop:
        case kSoftStop:
          // Stopped before its final notification, or answered before the stop.
          if (state == Complete) {
            EXPECT_EQ(contact->GetObjectResult(), check.expected[i]);
          } else {
            EXPECT_EQ(state, Ready);
            EXPECT_EQ(contact->GetLogString(), nullptr);
          }
          break;
        case kSlow:
          if (i == 0) {
            ASSERT_EQ(state, Complete);
            EXPECT_EQ(contact->GetObjectResult(), Unknown);
            EXPECT_EQ(std::string(contact->GetCommentString()), Message(476));
          } else {
            EXPECT_EQ(state, Ready);
          }
          break;
      }
      if (state == Complete) {
        EXPECT_EQ(std::string(contact->GetResultString()),
                  Message(481 + static_cast<uint32_t>(contact->GetObjectResult())));
      }
    }
  }

  // Time-outs that race the workers: the clock jumps past the limit while
  // these checks are under way, and each poll may time its check out before
  // or after the final notification.
  std::vector<std::unique_ptr<CEmailVerify>> racing;
  for (int i = 0; i < 60; ++i) {
    racing.push_back(std::make_unique<CEmailVerify>());
    std::string address = (i % 2 ? "yes" : "no") + std::to_string(i) + "@race.test";
    racing.back()->SetEmail(address.c_str(), nullptr, nullptr, i);
    ASSERT_EQ(racing.back()->Start(), 1);
    if (i % 10 == 9) clock.Advance(60001);
    for (auto& contact : racing) contact->IsComplete();
  }
  int timed_out = 0;
  for (int i = 0; i < 60; ++i) {
    CEmailVerify* contact = racing[static_cast<size_t>(i)].get();
    ASSERT_TRUE(WaitUntil([&] { return contact->IsComplete() == 1 || contact->IsReadyToCheck(); }))
        << i;
    // A check the poll did not time out may still be running: the next
    // jump of the clock ends it.
    clock.Advance(60001);
    ASSERT_EQ(contact->IsComplete(), 1) << i;
    if (std::string(contact->GetCommentString()) == Message(476)) {
      ++timed_out;
      EXPECT_EQ(contact->GetObjectResult(), Unknown);
    } else {
      EXPECT_EQ(contact->GetObjectResult(), i % 2 ? Exist : NotExistSmtp) << i;
    }
  }
  RecordProperty("racing_timed_out", timed_out);
  // TearDown: every worker has left and freed its engine.
}

}  // namespace
}  // namespace check_test
