// The inside of orblib::Verifier.
//
// Each check is an Item: its line, the record that parsed it (kept for the
// address and as the identity the engine reports to) and its log. Items of
// one domain from one call run as a Group: one engine, one slot table, one
// SMTP session. One service thread per Verifier starts queued groups (at
// most max_parallel at once), ends groups at their deadline or when every
// item was stopped, turns finished groups into results, and runs the
// callbacks. The engine's notifications only record what happened and wake
// the service thread.
//
// Locks. The engine calls Notify under its own lock, and Notify takes `mu`:
// so `mu` always comes after an engine's lock, and nothing here calls into
// an engine (HardStop, Delete) while holding `mu`. Begin takes no engine lock
// and is called without `mu` too. Callbacks run without `mu`.
#pragma once

#include <array>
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

#include "api/check_options.h"
#include "engine/bulk_slot.h"
#include "orblib/email.h"
#include "orblib/verifier.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

class VerifyEmail;

namespace orblib {

// Hidden: only the Verifier itself is part of the library's exported face.
struct __attribute__((visibility("hidden"))) Verifier::Impl {
  // Called once per check with the index of its line in its call.
  using IndexedCallback = std::function<void(size_t index, CheckId id, const Result& result)>;
  // What the items of one Submit/SubmitAll call share.
  struct Call {
    IndexedCallback done;
    api::ResolvedOptions options;
  };
  struct Group;
  struct Item {
    Impl* owner = nullptr;
    CheckId id = 0;
    size_t index = 0;  // of its line in its call
    std::string line;
    std::unique_ptr<CM_email> record;  // user_value points back to this item
    std::string asked;                 // the address the exchangers are asked
    std::string strict_fault;          // UTF-8 comment: not an RFC 5321 address
    std::shared_ptr<Call> call;
    // These four under owner->mu (not annotated: the analysis cannot tell
    // that `owner` is the Impl whose `mu` its members hold).
    std::string log;                   // UTF-8, "\n" after each line
    Group* group = nullptr;            // while queued or running
    bool stop_requested = false;
    bool delivered = false;            // its result has been handed out
  };
  // A slot's outcome, copied out of the engine in its final notification.
  struct Outcome {
    int32_t code = -1;  // EmailResult, or -1: not asked
    std::string comment, exchanger, reply;
    std::string reason;  // the verdict's word, "" when none
    int catch_all = 0;   // the exchanger accepted a mailbox that cannot exist
  };
  struct Group {
    enum State { kQueued, kRunning, kFinished, kEnded };
    State state = kQueued;
    std::vector<Item*> items;  // slot order; items[0] is the master
    std::shared_ptr<Call> call;
    VerifyEmail* engine = nullptr;
    std::vector<BulkSlot> table;
    std::vector<std::array<char, BulkSlot::kReplySize>> replies;
    std::vector<Outcome> outcomes;  // filled by the final notification
    uint32_t start_tick = 0;
    bool timed_out = false;
  };
  // One result ready to be handed to its callback.
  struct Delivery {
    std::shared_ptr<Call> call;
    size_t index;
    CheckId id;
    Result result;
  };
  // What the service thread does outside `mu` in one round.
  struct Round {
    std::vector<Group*> to_begin;
    std::vector<std::unique_ptr<Group>> to_end;  // engines to stop and free
    std::vector<Delivery> deliveries;
    bool empty() const { return to_begin.empty() && to_end.empty() && deliveries.empty(); }
  };

  explicit Impl(VerifierOptions options);
  ~Impl();

  // Parses the lines and queues them; the ids in line order.
  std::vector<CheckId> Add(std::vector<std::string> lines, IndexedCallback done,
                           const CheckOptions& options) EXCLUDES(mu);
  bool Stop(CheckId id) EXCLUDES(mu);
  void StopAll() EXCLUDES(mu);
  void StopQueued() EXCLUDES(mu);
  size_t Pending() const EXCLUDES(mu);
  void WaitIdle() EXCLUDES(mu);

  // The engine's callback (see bulk_slot.h).
  static void Notify(CM_email* record, int final_flag, const char* text);

 private:
  void Serve() EXCLUDES(mu);
  // Under `mu`: what to do next. `wait_ms` gets how long nothing is due.
  Round Collect(uint32_t* wait_ms) REQUIRES(mu);
  void CollectFinished(Group* group, Round* round) REQUIRES(mu);
  void CollectStopsAndDeadlines(Group* group, uint32_t now, Round* round, uint32_t* wait_ms)
      REQUIRES(mu);
  void StartQueued(Round* round) REQUIRES(mu);
  // Outside `mu`.
  void BeginGroup(Group* group) EXCLUDES(mu);
  void EndGroup(std::unique_ptr<Group> group) EXCLUDES(mu);
  void Deliver(std::vector<Delivery>& deliveries) EXCLUDES(mu);

  // Under `mu`: the item's result is out; its group keeps it until the
  // group ends.
  Delivery Finish(Item* item, Result result) REQUIRES(mu);
  Result BaseResult(const Item& item) const;
  std::unique_ptr<Group> TakeGroup(Group* group) REQUIRES(mu);
  void QueueGroup(std::vector<Item*> items, const std::shared_ptr<Call>& call, bool front)
      REQUIRES(mu);

  const VerifierOptions options_;
  const int max_parallel_;
  mutable platform::Mutex mu;
  std::condition_variable_any wake_;  // the service thread
  std::condition_variable_any idle_;  // WaitIdle
  std::map<CheckId, std::unique_ptr<Item>> items_ GUARDED_BY(mu);
  std::deque<Group*> queued_ GUARDED_BY(mu);
  std::vector<Delivery> ready_ GUARDED_BY(mu);  // results known without a check (bad syntax)
  std::vector<std::unique_ptr<Group>> groups_ GUARDED_BY(mu);  // queued and running
  CheckId next_id_ GUARDED_BY(mu) = 1;
  size_t pending_ GUARDED_BY(mu) = 0;  // items whose callback has not returned yet
  int running_ GUARDED_BY(mu) = 0;
  bool shutdown_ GUARDED_BY(mu) = false;
  std::thread service_;
};

}  // namespace orblib
