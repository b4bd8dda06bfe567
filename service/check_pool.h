// The service's checks, on the library's modern interface (orblib::Verifier):
// one Verifier runs every check of the process, up to `threads` sessions at
// once shared by all jobs and one-address checks, each with the options of
// its own request; each finished row goes to the sink of the queue it came
// from.
//
// Each job (and each one-address check) is a queue. The pool hands the
// Verifier one group at a time from the queues in turn, and only as many as
// keep its sessions busy, so a large job never holds up a small one;
// priority queues (one-address checks, where a caller waits) go first.
// Within a queue, with grouping on, the waiting lines of one domain go out
// together as one group of at most group_size, as `ambrelle verify` groups
// them: the groups form among the lines a job has handed in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "cli/output.h"
#include "orblib/verifier.h"
#include "service/check_options.h"
#include "service/job_store.h"

namespace ambrelle::service {

struct PoolStats {
  long running = 0;                       // checks handed to the engine, not finished
  long waiting = 0;                       // lines handed in, not yet given to the engine
  // Finished rows since start by (ResultKey, the engine's reason word).
  std::map<std::pair<std::string, std::string>, long> by_reason;
  std::map<std::string, long> running_by_domain;
};

class CheckPool {
 public:
  // Called once per line with its row (its reason, catch-all flag, reply
  // and exchanger included), under the pool's lock: a sink must be short and
  // must not call into the pool.
  using Sink = std::function<void(long seq, const ResultRow& row)>;

  // `threads`: sessions at once. Options a request leaves unset come from
  // the process's settings as they are when a check starts.
  explicit CheckPool(int threads);
  ~CheckPool();  // stops what runs; no sink is called during or after
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  uint64_t AddQueue(const CheckOptions& options, bool csv, bool priority, Sink sink);
  void Push(uint64_t queue, std::vector<PendingLine> lines);
  // Stops the queue's checks and forgets its waiting lines. Once it returns
  // the queue's sink is not called any more.
  void RemoveQueue(uint64_t queue);
  // Nothing new is handed to the engine; the checks it has may end by
  // themselves for up to `bound`, then the rest are stopped (their lines get
  // no row). Rows that ended went to their sinks when it returns.
  void SoftStop(std::chrono::milliseconds bound);

  PoolStats Stats();
  int threads() const { return threads_; }

 private:
  struct Waiting {
    long seq = 0;
    int line_no = 0;
    std::string text;    // what the engine is given: the line, or the address of a CSV line
    std::string domain;  // lower case
  };
  struct Queue {
    uint64_t id = 0;
    CheckOptions options;
    orblib::CheckOptions engine_options;
    bool csv = false;
    bool priority = false;
    Sink sink;
    std::unordered_map<std::string, std::deque<Waiting>> by_domain;
    std::deque<std::string> domains;  // in turn; a domain may be here with nothing left
    long waiting = 0;
  };
  struct Group {
    long left = 0;  // members not yet delivered
  };
  struct Flight {
    uint64_t queue = 0;
    long seq = 0;
    int line_no = 0;
    std::string line;
    std::string domain;
    std::shared_ptr<Group> group;
  };

  // All with mu_ held.
  void Feed();
  Queue* NextQueue();
  void Deliver(Queue* q, long seq, const ResultRow& row);
  void Land(std::unordered_map<orblib::CheckId, Flight>::iterator it);
  void OnResult(orblib::CheckId id, const orblib::Result& result);

  const int threads_;
  std::mutex mu_;
  std::condition_variable settled_;
  std::map<uint64_t, std::unique_ptr<Queue>> queues_;
  std::unordered_map<orblib::CheckId, Flight> flights_;
  long groups_out_ = 0;   // groups handed to the engine and not finished
  uint64_t next_queue_ = 1;
  uint64_t turn_ = 0;     // the round-robin goes on after this queue
  long waiting_ = 0;
  bool stopping_ = false;
  bool quit_ = false;
  PoolStats stats_;
  // Last: destroyed first, while everything its callbacks touch still exists.
  std::unique_ptr<orblib::Verifier> verifier_;
};

}  // namespace ambrelle::service
