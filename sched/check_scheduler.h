// CheckScheduler: runs the checks of a bulk list on the library, as many at
// once as the host allows, in any order of completion.
//
// Records go in (parsed, Ready) tagged with an ordinal; each comes back once,
// through the done callback, when it holds its result. Nothing waits for an
// earlier record: a slot freed by any check is given to the next waiting
// record at once, so a silent server at the top of a list holds one slot,
// not the run. Putting the results back into input order is OrderedRows'
// work.
//
// Grouping: with grouping on, a check takes up to `group_size` waiting
// records of its master's domain into one SMTP session. Once the input is
// over, groups shrink so that the records left spread over every slot (a
// session of ten on a slow exchanger would otherwise hold the end of the
// run while the other slots are idle). A group that ran into the Timeout
// reports its unasked members with the master's outcome instead of starting
// each of them again into the same silence.
//
// Retries: a host may look at every completed record (the retry hook) and
// ask for it to be checked again after a delay (greylisting); the record
// then waits without a slot and starts again when its time has come.
//
// Threads: one host thread calls every member; the library's worker threads
// are the checks themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <unordered_map>
#include <vector>

class CEmailVerify;

namespace sched {

struct SchedulerOptions {
  int threads = 10;        // checks at once
  bool grouping = true;
  int group_size = 10;     // records per session, the master included
  int64_t timeout_ms = 0;  // the library's Timeout: a group that ran this long timed out; 0 none
  // Sessions at once to one exchanger (0: no limit). Until a domain's
  // exchanger is known (LearnExchanger), the domain stands for it.
  int per_exchanger = 0;
};

// A record whose check is over.
struct Finished {
  uint64_t ordinal = 0;
  CEmailVerify* verify = nullptr;  // Complete, or Ready when never asked (see below)
  // Set when the record was a member of a group whose session ran into the
  // Timeout before it was asked: it shares the master's outcome (the
  // master's record, Complete).
  CEmailVerify* timed_out_master = nullptr;
  int attempt = 1;                 // 1, then 2 after a first retry, ...
};

class CheckScheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using DoneFn = std::function<void(const Finished&)>;
  // Called for each Complete record before it is reported: a delay after
  // which it is checked again, or a negative value to report it as it is.
  using RetryFn = std::function<std::chrono::milliseconds(const Finished&)>;

  CheckScheduler(const SchedulerOptions& options, DoneFn done);
  ~CheckScheduler();
  CheckScheduler(const CheckScheduler&) = delete;
  CheckScheduler& operator=(const CheckScheduler&) = delete;

  void SetRetryHook(RetryFn retry) { retry_ = std::move(retry); }

  // A Ready record to check. `domain` is the key grouping goes by (the
  // address's domain in lower case).
  void Add(uint64_t ordinal, std::unique_ptr<CEmailVerify> verify, std::string domain);
  // No more records will come: the tail rule for groups applies.
  void EndOfInput() { input_over_ = true; }

  // One pass: starts checks in every free slot, then reports the records of
  // the checks that ended. Returns true when something changed.
  bool Pump();

  // The exchanger a domain's sessions go to (learnt from a finished check),
  // so that domains on one exchanger share its limit.
  void LearnExchanger(const std::string& domain, const std::string& exchanger);
  // No session starts to the exchanger of `domain` for `pause`: it said it
  // is busy (421, too many connections). Its records wait without a slot
  // while the others go on.
  void PauseExchanger(const std::string& domain, std::chrono::milliseconds pause);

  // First stage of a stop: no new check starts; those that run go on.
  void StopStarting() { stop_starting_ = true; }
  // Stops every running check at once; their records are dropped without
  // a report, as are the ones still waiting.
  void StopNow();

  size_t running() const { return running_.size(); }     // sessions running
  size_t waiting() const { return waiting_ + delayed_.size(); }  // records not started
  bool idle() const { return running_.empty() && waiting() == 0; }
  // Time until the next delayed record is due (zero when due), or -1 ms.
  std::chrono::milliseconds NextDue() const;
  uint64_t sessions_started() const { return sessions_; }
  // Sessions running now to the exchanger of `domain` (as far as known).
  int open_sessions(const std::string& domain) const;

 private:
  enum class JobState { kWaiting, kDelayed, kRunning, kDone };
  struct Job {
    uint64_t ordinal = 0;
    std::unique_ptr<CEmailVerify> verify;
    std::string domain;
    JobState state = JobState::kWaiting;
    bool solo = false;  // back from a group without a result: alone from now on
    int attempt = 1;
  };
  struct Session {
    std::shared_ptr<Job> master;
    std::vector<std::shared_ptr<Job>> members;
    Clock::time_point started;
    std::string exchanger;  // the key of the per-exchanger limit
  };
  // One exchanger's share: sessions open, records held back for it.
  struct Exchanger {
    int open = 0;
    Clock::time_point paused_until{};
    std::deque<std::shared_ptr<Job>> held;
  };
  struct Delayed {
    Clock::time_point due;
    std::shared_ptr<Job> job;
    bool operator<(const Delayed& o) const { return due > o.due; }  // earliest on top
  };

  void Enqueue(const std::shared_ptr<Job>& job, bool front);
  int GroupCap() const;
  void StartChecks();
  bool Ended(Session* s);
  // Reports or requeues every record of an ended session.
  void Settle(Session* s);
  void Report(const std::shared_ptr<Job>& job, CEmailVerify* timed_out_master);
  void PromoteDue();
  std::string ExchangerOf(const std::string& domain) const;
  // False (and the job held back) when its exchanger takes no session now.
  bool Admitted(const std::shared_ptr<Job>& job, std::string* exchanger);
  void Release(const std::string& exchanger);

  SchedulerOptions o_;
  DoneFn done_;
  RetryFn retry_;
  bool input_over_ = false;
  bool stop_starting_ = false;
  // The queues hold entries that went stale (the job started as a member of
  // another's group): they are skipped when they come up.
  std::deque<std::shared_ptr<Job>> ready_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Job>>> by_domain_;
  std::priority_queue<Delayed> delayed_;
  size_t waiting_ = 0;  // jobs in state kWaiting outside delayed_
  std::vector<Session> running_;
  std::vector<Session> ended_;  // scratch of Pump
  uint64_t sessions_ = 0;
  std::unordered_map<std::string, std::string> exchanger_of_;  // domain -> exchanger
  std::unordered_map<std::string, Exchanger> exchangers_;
  std::vector<std::string> paused_;  // exchangers with a pause that may have ended
};

}  // namespace sched
