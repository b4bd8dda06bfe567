#include "sched/check_scheduler.h"

#include <algorithm>
#include <thread>

#include "orblib/email_verify.h"

namespace sched {

CheckScheduler::CheckScheduler(const SchedulerOptions& options, DoneFn done)
    : o_(options), done_(std::move(done)) {
  if (o_.threads < 1) o_.threads = 1;
  if (o_.group_size < 1) o_.group_size = 1;
  if (o_.group_size > CEmailVerify::kMaxBulk + 1) o_.group_size = CEmailVerify::kMaxBulk + 1;
  running_.reserve(static_cast<size_t>(o_.threads));
}

CheckScheduler::~CheckScheduler() { StopNow(); }

void CheckScheduler::Add(uint64_t ordinal, std::unique_ptr<CEmailVerify> verify, std::string domain) {
  auto job = std::make_shared<Job>();
  job->ordinal = ordinal;
  job->verify = std::move(verify);
  job->domain = std::move(domain);
  Enqueue(job, false);
}

void CheckScheduler::Enqueue(const std::shared_ptr<Job>& job, bool front) {
  job->state = JobState::kWaiting;
  ++waiting_;
  if (front) ready_.push_front(job);
  else ready_.push_back(job);
  if (o_.grouping && o_.group_size > 1 && !job->solo) {
    std::deque<std::shared_ptr<Job>>& same = by_domain_[job->domain];
    if (front) same.push_front(job);
    else same.push_back(job);
  }
}

// While the list is still coming, sessions take full groups. Once it is
// over, the records left are spread so that every slot gets work: a group
// never takes more than its share of what waits.
int CheckScheduler::GroupCap() const {
  if (!o_.grouping || o_.group_size <= 1) return 1;
  if (!input_over_) return o_.group_size;
  size_t share = (waiting_ + static_cast<size_t>(o_.threads) - 1) / static_cast<size_t>(o_.threads);
  return static_cast<int>(std::clamp<size_t>(share, 1, static_cast<size_t>(o_.group_size)));
}

void CheckScheduler::StartChecks() {
  while (!stop_starting_ && running_.size() < static_cast<size_t>(o_.threads) && !ready_.empty()) {
    std::shared_ptr<Job> master = std::move(ready_.front());
    ready_.pop_front();
    if (master->state != JobState::kWaiting) continue;  // started as a member meanwhile
    std::string exchanger;
    if (!Admitted(master, &exchanger)) continue;  // held back for its exchanger
    master->state = JobState::kRunning;
    --waiting_;
    Session session{master, {}, Clock::now(), exchanger};
    int cap = master->solo ? 1 : GroupCap();
    std::vector<void*> invited;
    if (cap > 1) {
      auto it = by_domain_.find(master->domain);
      if (it != by_domain_.end()) {
        std::deque<std::shared_ptr<Job>>& same = it->second;
        while (!same.empty() && static_cast<int>(invited.size()) + 1 < cap) {
          std::shared_ptr<Job> other = std::move(same.front());
          same.pop_front();
          if (other->state != JobState::kWaiting || other->solo) continue;
          other->state = JobState::kRunning;
          --waiting_;
          invited.push_back(other->verify->GetCMEmailPtr());
          session.members.push_back(std::move(other));
        }
        if (same.empty()) by_domain_.erase(it);
      }
    }
    if (session.members.empty()) {
      master->verify->Start();
    } else {
      if (master->verify->CheckBulkEmail(static_cast<int>(invited.size()), invited.data()) ==
          CM_email::kBulkRefused)
        master->verify->Start();  // nothing was started: the master alone, the others back
      // Whoever the master did not take is still Ready: back to the front.
      std::vector<std::shared_ptr<Job>> taken;
      for (std::shared_ptr<Job>& member : session.members) {
        if (member->verify->record.state.load() == Checking) taken.push_back(std::move(member));
        else Enqueue(member, true);
      }
      session.members = std::move(taken);
    }
    ++sessions_;
    running_.push_back(std::move(session));
  }
}

std::string CheckScheduler::ExchangerOf(const std::string& domain) const {
  auto it = exchanger_of_.find(domain);
  return it != exchanger_of_.end() ? it->second : "@" + domain;
}

int CheckScheduler::open_sessions(const std::string& domain) const {
  auto it = exchangers_.find(ExchangerOf(domain));
  return it != exchangers_.end() ? it->second.open : 0;
}

void CheckScheduler::LearnExchanger(const std::string& domain, const std::string& exchanger) {
  if (o_.per_exchanger > 0 && !exchanger.empty()) exchanger_of_[domain] = exchanger;
}

void CheckScheduler::PauseExchanger(const std::string& domain, std::chrono::milliseconds pause) {
  Exchanger& e = exchangers_[ExchangerOf(domain)];
  e.paused_until = std::max(e.paused_until, Clock::now() + pause);
  paused_.push_back(ExchangerOf(domain));
}

bool CheckScheduler::Admitted(const std::shared_ptr<Job>& job, std::string* exchanger) {
  *exchanger = ExchangerOf(job->domain);
  auto it = exchangers_.find(*exchanger);
  bool paused = it != exchangers_.end() && it->second.paused_until > Clock::now();
  bool full = o_.per_exchanger > 0 && it != exchangers_.end() && it->second.open >= o_.per_exchanger;
  if (!paused && !full) {
    if (o_.per_exchanger > 0 || it != exchangers_.end()) ++exchangers_[*exchanger].open;
    return true;
  }
  it->second.held.push_back(job);
  return false;
}

// A session to `exchanger` ended: one record held back for it may go.
void CheckScheduler::Release(const std::string& exchanger) {
  auto it = exchangers_.find(exchanger);
  if (it == exchangers_.end()) return;
  Exchanger& e = it->second;
  if (e.open > 0) --e.open;
  // As many as there is room for go back to the queue (each is admitted
  // again there); once no session is open, all of them, since a record may
  // have been held under its domain before its exchanger was learnt.
  size_t room = e.open == 0 ? e.held.size() : static_cast<size_t>(std::max(0, o_.per_exchanger - e.open));
  while (!e.held.empty() && room > 0 && e.paused_until <= Clock::now()) {
    std::shared_ptr<Job> job = std::move(e.held.back());
    e.held.pop_back();
    if (job->state != JobState::kWaiting) continue;  // taken into a group meanwhile
    ready_.push_front(std::move(job));
    --room;
  }
  if (e.open == 0 && e.held.empty() && e.paused_until <= Clock::now()) exchangers_.erase(it);
}

bool CheckScheduler::Ended(Session* s) {
  if (s->master->verify->IsComplete() == 0) return false;
  for (const std::shared_ptr<Job>& member : s->members)
    if (member->verify->record.state.load() == Checking) return false;
  return true;
}

void CheckScheduler::Report(const std::shared_ptr<Job>& job, CEmailVerify* timed_out_master) {
  Finished f{job->ordinal, job->verify.get(), timed_out_master, job->attempt};
  if (timed_out_master == nullptr && retry_) {
    std::chrono::milliseconds delay = retry_(f);
    if (delay.count() >= 0 && job->verify->Recheck() != 0) {
      job->attempt++;
      job->solo = true;
      job->state = JobState::kDelayed;
      delayed_.push(Delayed{Clock::now() + delay, job});
      return;
    }
  }
  job->state = JobState::kDone;
  done_(f);
  job->verify.reset();
}

void CheckScheduler::Settle(Session* s) {
  Release(s->exchanger);
  const bool timed_out =
      o_.timeout_ms > 0 && Clock::now() - s->started >= std::chrono::milliseconds(o_.timeout_ms);
  CEmailVerify* master = s->master->verify.get();
  // Members first: a member that shares the master's outcome reads it from
  // the master's record, which must still be there.
  for (const std::shared_ptr<Job>& member : s->members) {
    int state = member->verify->record.state.load();
    if (state == Complete) {
      Report(member, nullptr);
    } else if (timed_out && master->record.state.load() == Complete) {
      Report(member, master);
    } else if (!stop_starting_) {
      // Back from the group without a result (the session broke before
      // its turn): alone this time, before the others.
      member->solo = true;
      Enqueue(member, true);
    } else {
      member->state = JobState::kDone;  // stopping: dropped, not reported
    }
  }
  if (master->record.state.load() == Complete) Report(s->master, nullptr);
  else s->master->state = JobState::kDone;
}

void CheckScheduler::PromoteDue() {
  Clock::time_point now = Clock::now();
  for (size_t i = 0; i < paused_.size();) {
    auto it = exchangers_.find(paused_[i]);
    if (it != exchangers_.end() && it->second.paused_until > now) {
      ++i;
      continue;
    }
    if (it != exchangers_.end()) {
      // The pause is over: what waited for it goes first.
      Exchanger& e = it->second;
      while (!e.held.empty()) {
        ready_.push_front(std::move(e.held.back()));
        e.held.pop_back();
      }
    }
    paused_[i] = std::move(paused_.back());
    paused_.pop_back();
  }
  while (!delayed_.empty() && delayed_.top().due <= now) {
    std::shared_ptr<Job> job = delayed_.top().job;
    delayed_.pop();
    Enqueue(job, true);
  }
}

std::chrono::milliseconds CheckScheduler::NextDue() const {
  if (delayed_.empty()) return std::chrono::milliseconds(-1);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(delayed_.top().due - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

bool CheckScheduler::Pump() {
  // Find the checks that ended, free their slots and fill them again before
  // reading any result: reading rows is the slow part of a pass, and a slot
  // that waits for it is a check that does not run.
  for (size_t i = 0; i < running_.size();) {
    if (Ended(&running_[i])) {
      ended_.push_back(std::move(running_[i]));
      // Never a move onto itself: that would empty the session's members.
      if (i + 1 != running_.size()) running_[i] = std::move(running_.back());
      running_.pop_back();
    } else {
      ++i;
    }
  }
  PromoteDue();
  size_t before = sessions_;
  StartChecks();
  bool moved = !ended_.empty() || sessions_ != before;
  for (Session& s : ended_) Settle(&s);
  ended_.clear();
  // Members sent back by the sessions just settled get a slot at once.
  StartChecks();
  return moved;
}

void CheckScheduler::StopNow() {
  stop_starting_ = true;
  // Wake every worker (its sockets are shut) and let it leave before the
  // records go back: a worker still on its way out when the host exits
  // would run into the library's teardown. Leaving takes milliseconds; the
  // wait is bounded all the same.
  for (Session& s : running_)
    if (s.master->verify->IsComplete() == 0) s.master->verify->LightStop();
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(2);
  for (Session& s : running_) {
    while (s.master->verify->record.IsNotStoped() != 0 && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (Session& s : running_) {
    if (s.master->verify->IsComplete() == 0) s.master->verify->Stop();
    Settle(&s);
  }
  running_.clear();
  ready_.clear();
  by_domain_.clear();
  exchangers_.clear();
  paused_.clear();
  while (!delayed_.empty()) delayed_.pop();
  waiting_ = 0;
}

}  // namespace sched
