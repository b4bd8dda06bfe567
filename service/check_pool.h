// The service's checks, on the classic engine: one thread owns every
// CEmailVerify object, starts checks up to a limit shared by all jobs and
// one-address checks, polls them, and hands each finished row to the sink
// of the queue it came from.
//
// Each job (and each one-address check) is a queue. Checks start from the
// queues in turn, so a large job never holds up a small one; priority
// queues (one-address checks, where a caller waits) go first. Within a
// queue, with grouping on, lines of one domain go into one group check of
// at most group_size lines, as `ambrelle verify` does.
//
// Engine settings are global, so a queue carries a settings profile
// (CheckOptions): the pool runs checks of one profile at a time and turns
// to the next profile once the running ones have ended, at the latest when
// another profile has waited kProfileTurn.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/output.h"
#include "orblib/settings.h"
#include "service/check_options.h"
#include "service/job_store.h"

namespace ambrelle::service {

struct PoolStats {
  long running = 0;                       // checks (group members count one each)
  long waiting = 0;                       // lines handed in, not started
  std::map<std::string, long> by_result;  // finished rows since start, by ResultKey
  std::map<std::string, long> running_by_domain;
};

class CheckPool {
 public:
  // Called on the pool's thread, once per line, with its row. A sink must
  // not call into the pool.
  using Sink = std::function<void(long seq, const ResultRow& row)>;

  static constexpr std::chrono::milliseconds kProfileTurn{2000};

  // `threads`: checks at once. `base` is the settings every profile starts
  // from (the service's defaults).
  CheckPool(int threads, const CM_settings& base);
  ~CheckPool();  // hard stop
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  uint64_t AddQueue(const CheckOptions& options, bool csv, bool priority, Sink sink);
  void Push(uint64_t queue, std::vector<PendingLine> lines);
  // Stops the queue's running checks and forgets its waiting lines. Once it
  // returns the queue's sink is not called any more.
  void RemoveQueue(uint64_t queue);
  // Lets the running checks end by themselves for up to `bound`, then stops
  // the rest; nothing new starts. Rows that ended go to their sinks first.
  void SoftStop(std::chrono::milliseconds bound);

  PoolStats Stats();
  int threads() const { return threads_; }

 private:
  struct Item;
  struct Queue;
  struct Running;
  struct Command;

  void Loop();
  bool TakeCommands();
  void Execute(Command& command);
  void Admit(Queue* q, PendingLine line);
  Queue* NextQueue();
  bool StartChecks();
  bool PollChecks(bool hard);
  void Finish(const std::shared_ptr<Item>& item, bool stopping);
  void Deliver(Item* item);
  void StopQueue(Queue* q);
  void UseProfile(const Queue* q);
  void NoteRunning(const std::string& domain, int delta);

  const int threads_;
  CM_settings base_;

  // Shared with the other threads.
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable answered_;
  std::deque<std::shared_ptr<Command>> inbox_;
  bool quit_ = false;
  std::mutex stats_mu_;
  PoolStats stats_;
  std::atomic<long> waiting_{0};
  std::atomic<uint64_t> next_queue_{1};

  // The pool thread's own.
  std::map<uint64_t, std::unique_ptr<Queue>> queues_;
  std::vector<Running> running_;
  std::string profile_;
  bool profile_set_ = false;
  uint64_t turn_ = 0;  // queue id the round-robin continues after
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace ambrelle::service
