// orblib::Verifier's service thread: starts groups, ends them at their
// deadline or when stopped, turns the engine's outcomes into results and
// runs the callbacks. See verifier_impl.h for the locks.
#include <algorithm>
#include <chrono>
#include <utility>

#include "api/result_quality.h"
#include "api/result_text.h"
#include "api/verifier_impl.h"
#include "engine/verify_email.h"
#include "platform/clock.h"
#include "verdict/features.h"
#include "verdict/reason.h"

namespace orblib {
namespace {

constexpr uint32_t kMsgThreadFailure = 475;  // "Can't create thread. System busy."
constexpr uint32_t kMsgTimeoutComment = 476; // "Timeout, checking fail."
constexpr uint32_t kMsgTimeoutLog = 477;     // "------\r\nTimeout."
// While a check has a deadline the service re-reads the library's clock at
// least this often, so that a virtual clock moved by a test is noticed too.
constexpr uint32_t kDeadlineRecheckMs = 200;

}  // namespace

void Verifier::Impl::Notify(CM_email* record, int final_flag, const char* text) {
  if (record == nullptr) return;
  Item* item = reinterpret_cast<Item*>(record->user_value);
  Impl* impl = item->owner;
  platform::MutexLock lock(&impl->mu);
  Group* group = item->group;
  if (group == nullptr || group->state != Group::kRunning) return;
  if (final_flag == 0) {
    if (!item->delivered && group->call->options.keep_log) {
      item->log += api::LibraryTextToUtf8(text);
      item->log += '\n';
    }
    return;
  }
  // The final notification comes under the engine's lock, after the engine
  // filled the table: its copies of the slots may be read here.
  const size_t n = group->items.size();
  group->outcomes.assign(n, Outcome{});
  for (size_t i = 0; i < n; ++i) {
    Outcome& outcome = group->outcomes[i];
    outcome.code = group->table[i].code;
    outcome.comment = api::LibraryTextToUtf8(group->table[i].reply);
    if (i < group->engine->work.size()) {
      const VerifyEmail::Work& work = group->engine->work[i];
      outcome.exchanger = api::LibraryTextToUtf8(work.exchanger);
      outcome.reply = api::LibraryTextToUtf8(work.server_reply);
    }
    outcome.reason = verdict::ReasonName(group->table[i].verdict.reason);
    outcome.catch_all = group->table[i].verdict.catch_all;
  }
  group->state = Group::kFinished;
  impl->wake_.notify_all();
}

void Verifier::Impl::Serve() {
  mu.lock();
  for (;;) {
    uint32_t wait_ms = 0;
    Round round = Collect(&wait_ms);
    if (round.empty()) {
      if (shutdown_ && pending_ == 0 && groups_.empty()) break;
      if (wait_ms == 0) {
        mu.Wait(wake_);
      } else {
        mu.WaitFor(wake_, std::chrono::milliseconds(wait_ms));
      }
      continue;
    }
    mu.unlock();
    for (Group* group : round.to_begin) BeginGroup(group);
    for (std::unique_ptr<Group>& group : round.to_end) EndGroup(std::move(group));
    Deliver(round.deliveries);
    mu.lock();
  }
  mu.unlock();
}

Verifier::Impl::Round Verifier::Impl::Collect(uint32_t* wait_ms) {
  Round round;
  *wait_ms = 0;  // nothing due: sleep until woken
  round.deliveries = std::move(ready_);
  ready_.clear();
  const uint32_t now = platform::TickCount();
  std::vector<Group*> groups;
  for (const std::unique_ptr<Group>& group : groups_) groups.push_back(group.get());
  for (Group* group : groups) {
    if (group->state == Group::kFinished) {
      CollectFinished(group, &round);
    } else {
      CollectStopsAndDeadlines(group, now, &round, wait_ms);
    }
  }
  StartQueued(&round);
  return round;
}

void Verifier::Impl::CollectFinished(Group* group, Round* round) {
  --running_;
  const bool keep_log = group->call->options.keep_log;
  std::vector<Item*> unasked;
  for (size_t i = 0; i < group->items.size(); ++i) {
    Item* item = group->items[i];
    if (item->delivered) continue;
    const Outcome& outcome = group->outcomes[i];
    if (outcome.code == -1 && i > 0) {
      // The session ended before this address was asked: it goes again,
      // with the others left, in a group of its own.
      item->log.clear();
      unasked.push_back(item);
      continue;
    }
    Result result = BaseResult(*item);
    result.code = outcome.code >= 0 ? static_cast<Code>(outcome.code) : Code::kUnknown;
    result.comment = outcome.comment;
    result.exchanger = outcome.exchanger;
    result.reply = outcome.reply;
    result.reason = outcome.reason.empty() ? api::ReasonOf(result.code) : outcome.reason;
    if (group->call->options.catch_all_probe && result.code == Code::kExists)
      result.catch_all = outcome.catch_all != 0 ? CatchAll::kYes : CatchAll::kNo;
    if (keep_log) result.log = item->log + outcome.comment + "\n";
    round->deliveries.push_back(Finish(item, std::move(result)));
  }
  if (!unasked.empty()) QueueGroup(std::move(unasked), group->call, true);
  round->to_end.push_back(TakeGroup(group));
}

void Verifier::Impl::CollectStopsAndDeadlines(Group* group, uint32_t now, Round* round,
                                              uint32_t* wait_ms) {
  const uint32_t timeout = group->call->options.timeout_ms;
  const bool keep_log = group->call->options.keep_log;
  if (group->state == Group::kRunning && timeout > 0) {
    // Unsigned difference: the wrap of the tick counter is harmless.
    // Past the limit, not at it: the tick may have been read just before it
    // moved, so "elapsed == timeout" can be up to a millisecond short.
    const uint32_t elapsed = now - group->start_tick;
    if (elapsed > timeout) {
      group->timed_out = true;
    } else {
      uint32_t left = std::min(timeout - elapsed + 1, kDeadlineRecheckMs);
      if (*wait_ms == 0 || left < *wait_ms) *wait_ms = left;
    }
  }
  bool all_out = true;
  for (Item* item : group->items) {
    if (item->delivered) continue;
    if (!group->timed_out && !item->stop_requested) {
      all_out = false;
      continue;
    }
    Result result = BaseResult(*item);
    result.code = Code::kUnknown;
    if (group->timed_out) {
      result.timed_out = true;
      result.reason = api::TimeoutReason();
      result.comment = api::MessageText(kMsgTimeoutComment);
      if (keep_log) result.log = item->log + api::MessageText(kMsgTimeoutLog) + "\n";
    } else {
      result.stopped = true;
      result.reason = api::StoppedReason();
      if (keep_log) result.log = item->log;
    }
    round->deliveries.push_back(Finish(item, std::move(result)));
  }
  if (!all_out) return;
  if (group->state == Group::kRunning) --running_;
  round->to_end.push_back(TakeGroup(group));
}

void Verifier::Impl::StartQueued(Round* round) {
  while (running_ < max_parallel_ && !queued_.empty()) {
    Group* group = queued_.front();
    queued_.pop_front();
    const size_t n = group->items.size();
    group->replies.assign(n, {});
    group->table.assign(n, BulkSlot{});
    for (size_t i = 0; i < n; ++i) {
      CM_email* record = group->items[i]->record.get();
      group->replies[i][0] = '\0';
      group->table[i] = BulkSlot{record, group->replies[i].data(), group->items[i]->asked.c_str(), -1, {}};
    }
    group->engine = new VerifyEmail();
    group->engine->check_settings = group->call->options.settings;
    group->engine->check_limit_ms = group->call->options.timeout_ms;
    if (group->call->options.catch_all_probe) {
      group->engine->verdict_features |= verdict::kCatchAllProbe;
    } else {
      group->engine->verdict_features &= ~static_cast<uint32_t>(verdict::kCatchAllProbe);
    }
    group->start_tick = platform::TickCount();
    group->state = Group::kRunning;
    ++running_;
    round->to_begin.push_back(group);
  }
}

void Verifier::Impl::BeginGroup(Group* group) {
  // The call's options and the table do not change once the group runs.
  const CM_settings& s = group->call->options.settings;
  if (group->engine->Begin(&Impl::Notify, s.YourEmail, s.YourDomain, s.PrimaryDNS, s.SecondaryDNS,
                           s.DontUseCache, static_cast<int>(group->items.size()),
                           group->table.data()) != 0) {
    return;
  }
  std::vector<Delivery> failed;
  std::unique_ptr<Group> owned;
  {
    platform::MutexLock lock(&mu);
    if (group->state != Group::kRunning) return;  // stopped meanwhile: ended by the next round
    const std::string text = api::MessageText(kMsgThreadFailure);
    for (Item* item : group->items) {
      if (item->delivered) continue;
      Result result = BaseResult(*item);
      result.code = Code::kUnknown;
      result.reason = api::StartFailureReason();
      result.comment = text;
      if (group->call->options.keep_log) result.log = text + "\n";
      failed.push_back(Finish(item, std::move(result)));
    }
    --running_;
    owned = TakeGroup(group);
  }
  EndGroup(std::move(owned));
  Deliver(failed);
}

void Verifier::Impl::EndGroup(std::unique_ptr<Group> group) {
  // A hard stop first (when still attached): after it no notification of
  // this engine reaches the group or its items.
  VerifyEmail::Delete(group->engine);
  group->engine = nullptr;
  platform::MutexLock lock(&mu);
  for (Item* item : group->items) {
    if (item->delivered && item->group == group.get()) items_.erase(item->id);
  }
}

void Verifier::Impl::Deliver(std::vector<Delivery>& deliveries) {
  if (deliveries.empty()) return;
  for (Delivery& delivery : deliveries) {
    if (!delivery.call->done) continue;
    api::AddQuality(&delivery.result);
    try {
      delivery.call->done(delivery.index, delivery.id, delivery.result);
    } catch (...) {
      // A host's exception must not end the delivery of the other results.
    }
  }
  platform::MutexLock lock(&mu);
  pending_ -= deliveries.size();
  if (pending_ == 0) idle_.notify_all();
}

Verifier::Impl::Delivery Verifier::Impl::Finish(Item* item, Result result) {
  item->delivered = true;
  return Delivery{item->call, item->index, item->id, std::move(result)};
}

std::unique_ptr<Verifier::Impl::Group> Verifier::Impl::TakeGroup(Group* group) {
  group->state = Group::kEnded;
  queued_.erase(std::remove(queued_.begin(), queued_.end(), group), queued_.end());
  auto it = std::find_if(groups_.begin(), groups_.end(),
                         [group](const std::unique_ptr<Group>& g) { return g.get() == group; });
  std::unique_ptr<Group> owned = std::move(*it);
  groups_.erase(it);
  return owned;
}

}  // namespace orblib
