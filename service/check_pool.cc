#include "service/check_pool.h"

#include <algorithm>
#include <unordered_map>

#include "cli/row_quality.h"
#include "cli/settings_cmd.h"
#include "cli/texts.h"
#include "orblib/control.h"
#include "orblib/email.h"
#include "orblib/email_verify.h"

namespace ambrelle::service {
namespace {

using Clock = std::chrono::steady_clock;

std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

struct CheckPool::Item {
  Queue* queue = nullptr;
  long seq = 0;
  JobLine line;
  std::unique_ptr<CEmailVerify> verify;
  CM_email* record = nullptr;
  bool running = false;  // a check is on it (as master or member)
  bool done = false;     // its row went to the sink
  bool solo = false;     // came back from a group without a result: alone from now on
  std::string domain;    // lower case, for grouping
};

struct CheckPool::Queue {
  uint64_t id = 0;
  CheckOptions options;
  std::string profile;
  bool csv = false;
  bool priority = false;
  Sink sink;
  // Entries that went stale (taken by a group, or done) are skipped when
  // they come up.
  std::deque<std::shared_ptr<Item>> ready;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Item>>> by_domain;
  long waiting = 0;                  // live items in `ready`
  Clock::time_point waiting_since;   // since when it waits for its profile's turn
  bool blocked = false;              // waits for another profile's checks to end
};

struct CheckPool::Running {
  std::shared_ptr<Item> master;
  std::vector<std::shared_ptr<Item>> members;
  bool soft_stopped = false;
};

struct CheckPool::Command {
  enum Kind { kAdd, kPush, kRemove, kSoftStop } kind = kPush;
  uint64_t queue = 0;
  std::unique_ptr<Queue> added;
  std::vector<PendingLine> lines;
  std::chrono::milliseconds bound{0};
  bool answered = false;
};

CheckPool::CheckPool(int threads, const CM_settings& base) : threads_(std::max(1, threads)), base_(base) {
  thread_ = std::thread([this] { Loop(); });
}

CheckPool::~CheckPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

uint64_t CheckPool::AddQueue(const CheckOptions& options, bool csv, bool priority, Sink sink) {
  auto command = std::make_shared<Command>();
  command->kind = Command::kAdd;
  command->added = std::make_unique<Queue>();
  Queue* q = command->added.get();
  q->id = next_queue_++;
  q->options = options;
  q->profile = options.ProfileKey();
  q->csv = csv;
  q->priority = priority;
  q->sink = std::move(sink);
  command->queue = q->id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back(command);
  }
  wake_.notify_all();
  return command->queue;
}

void CheckPool::Push(uint64_t queue, std::vector<PendingLine> lines) {
  auto command = std::make_shared<Command>();
  command->kind = Command::kPush;
  command->queue = queue;
  waiting_ += static_cast<long>(lines.size());
  command->lines = std::move(lines);
  {
    std::lock_guard<std::mutex> lock(mu_);
    inbox_.push_back(command);
  }
  wake_.notify_all();
}

void CheckPool::RemoveQueue(uint64_t queue) {
  auto command = std::make_shared<Command>();
  command->kind = Command::kRemove;
  command->queue = queue;
  std::unique_lock<std::mutex> lock(mu_);
  inbox_.push_back(command);
  wake_.notify_all();
  answered_.wait(lock, [&] { return command->answered || quit_; });
}

void CheckPool::SoftStop(std::chrono::milliseconds bound) {
  auto command = std::make_shared<Command>();
  command->kind = Command::kSoftStop;
  command->bound = bound;
  std::unique_lock<std::mutex> lock(mu_);
  inbox_.push_back(command);
  wake_.notify_all();
  answered_.wait(lock, [&] { return command->answered || quit_; });
}

PoolStats CheckPool::Stats() {
  std::lock_guard<std::mutex> lock(stats_mu_);
  PoolStats s = stats_;
  s.waiting = waiting_.load();
  return s;
}

void CheckPool::Loop() {
  auto idle_since = Clock::now();
  for (;;) {
    bool progressed = TakeCommands();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (quit_) break;
    }
    progressed |= StartChecks();
    progressed |= PollChecks(false);
    if (progressed) {
      idle_since = Clock::now();
      continue;
    }
    // Nothing moved: wait for a command, and poll the running checks the
    // more rarely the longer nothing moves.
    auto idle = Clock::now() - idle_since;
    auto pause = running_.empty()                         ? std::chrono::microseconds(100000)
                 : idle < std::chrono::milliseconds(50) ? std::chrono::microseconds(500)
                                                          : std::chrono::microseconds(5000);
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait_for(lock, pause, [this] { return !inbox_.empty() || quit_; });
  }
  for (Running& run : running_)
    if (run.master->verify->IsComplete() == 0) run.master->verify->Stop();
  running_.clear();
  std::lock_guard<std::mutex> lock(mu_);
  answered_.notify_all();
}

bool CheckPool::TakeCommands() {
  std::deque<std::shared_ptr<Command>> commands;
  {
    std::lock_guard<std::mutex> lock(mu_);
    commands.swap(inbox_);
  }
  for (std::shared_ptr<Command>& command : commands) {
    Execute(*command);
    if (command->kind == Command::kRemove || command->kind == Command::kSoftStop) {
      std::lock_guard<std::mutex> lock(mu_);
      command->answered = true;
      answered_.notify_all();
    }
  }
  return !commands.empty();
}

void CheckPool::Execute(Command& command) {
  switch (command.kind) {
    case Command::kAdd:
      queues_[command.queue] = std::move(command.added);
      break;
    case Command::kPush: {
      auto it = queues_.find(command.queue);
      if (it == queues_.end() || stopping_) {
        waiting_ -= static_cast<long>(command.lines.size());
        break;
      }
      for (PendingLine& line : command.lines) Admit(it->second.get(), std::move(line));
      break;
    }
    case Command::kRemove: {
      auto it = queues_.find(command.queue);
      if (it != queues_.end()) {
        StopQueue(it->second.get());
        queues_.erase(it);
      }
      break;
    }
    case Command::kSoftStop: {
      stopping_ = true;
      for (Running& run : running_) {
        run.master->verify->LightStop();
        run.soft_stopped = true;
      }
      auto deadline = Clock::now() + command.bound;
      while (!running_.empty() && Clock::now() < deadline) {
        if (!PollChecks(false)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      PollChecks(true);
      break;
    }
  }
}

void CheckPool::Admit(Queue* q, PendingLine line) {
  auto item = std::make_shared<Item>();
  item->queue = q;
  item->seq = line.seq;
  item->line = std::move(line.line);
  item->verify = std::make_unique<CEmailVerify>();
  item->record = &item->verify->record;
  item->record->SetEmail(item->line.text.c_str(), q->csv ? 1 : 0, item->line.line_no);
  if (item->record->state.load() != Ready) {
    // Bad syntax: known at once.
    --waiting_;
    Deliver(item.get());
    return;
  }
  if (q->options.skip_disposable && IsDisposableAddress(item->record->email)) {
    // No DNS or SMTP for a throw-away domain: known at once too.
    --waiting_;
    ResultRow row = DisposableSkipRow(item->line.line_no, item->record->email);
    item->done = true;
    item->verify.reset();
    item->record = nullptr;
    {
      std::lock_guard<std::mutex> lock(stats_mu_);
      ++stats_.by_result[ResultKey(row.result)];
    }
    q->sink(item->seq, row);
    return;
  }
  item->domain = Lower(item->record->GetDomain());
  if (q->waiting == 0) q->waiting_since = Clock::now();
  ++q->waiting;
  q->ready.push_back(item);
  if (q->options.grouping && q->options.group_size > 1) q->by_domain[item->domain].push_back(item);
}

// The queue the next check comes from: a priority queue first, else the
// next in turn after the last one served. While checks run, only queues of
// the same profile qualify, and none at all once another profile has
// waited its turn (so that the running checks drain and the turn passes).
CheckPool::Queue* CheckPool::NextQueue() {
  auto now = Clock::now();
  bool any_running = !running_.empty();
  bool drain = false;
  if (any_running) {
    for (auto& [id, q] : queues_)
      if (q->waiting > 0 && q->profile != profile_ && now - q->waiting_since >= kProfileTurn) drain = true;
  }
  if (drain) return nullptr;
  Queue* best = nullptr;
  for (int pass = 0; pass < 2 && best == nullptr; ++pass) {
    bool want_priority = pass == 0;
    Queue* first = nullptr;
    Queue* after_turn = nullptr;
    for (auto& [id, q] : queues_) {
      if (q->waiting == 0 || q->priority != want_priority) continue;
      if (any_running && q->profile != profile_) continue;
      if (first == nullptr) first = q.get();
      if (after_turn == nullptr && id > turn_) after_turn = q.get();
    }
    best = after_turn != nullptr ? after_turn : first;
  }
  return best;
}

void CheckPool::UseProfile(const Queue* q) {
  if (profile_set_ && q->profile == profile_) return;
  CM_settings s = base_;
  std::string error;
  // The options were checked when the request came in; a value the
  // settings refuse leaves the default.
  for (const auto& [name, value] : q->options.settings) ApplySetting(&s, name, value, &error);
  control.GetSettingsPtr()->CopyFrom(&s);
  profile_ = q->profile;
  profile_set_ = true;
}

void CheckPool::NoteRunning(const std::string& domain, int delta) {
  std::lock_guard<std::mutex> lock(stats_mu_);
  stats_.running += delta;
  long& n = stats_.running_by_domain[domain];
  n += delta;
  if (n <= 0) stats_.running_by_domain.erase(domain);
}

bool CheckPool::StartChecks() {
  bool started = false;
  while (!stopping_ && static_cast<int>(running_.size()) < threads_) {
    Queue* q = NextQueue();
    if (q == nullptr) break;
    std::shared_ptr<Item> master_entry = q->ready.front();
    q->ready.pop_front();
    Item* master = master_entry.get();
    if (master->running || master->done) continue;  // taken by a group meanwhile
    UseProfile(q);
    turn_ = q->id;
    --q->waiting;
    --waiting_;
    Running run{master_entry, {}, false};
    std::vector<void*> invited;
    int group_size = q->options.group_size;
    if (q->options.grouping && group_size > 1 && !master->solo) {
      auto same_it = q->by_domain.find(master->domain);
      if (same_it != q->by_domain.end()) {
        std::deque<std::shared_ptr<Item>>& same = same_it->second;
        while (!same.empty() && static_cast<int>(invited.size()) + 1 < group_size &&
               static_cast<int>(invited.size()) < CEmailVerify::kMaxBulk) {
          std::shared_ptr<Item> other = same.front();
          same.pop_front();
          if (other.get() == master || other->running || other->done || other->solo) continue;
          run.members.push_back(other);
          invited.push_back(other->verify->GetCMEmailPtr());
        }
        if (same.empty()) q->by_domain.erase(same_it);
      }
    }
    master->running = true;
    if (run.members.empty()) {
      master->verify->Start();
    } else {
      master->verify->CheckBulkEmail(static_cast<int>(invited.size()), invited.data());
      // Whoever the master did not take stays Ready and waits on.
      std::vector<std::shared_ptr<Item>> taken;
      for (const std::shared_ptr<Item>& member : run.members) {
        if (member->record->state.load() == Checking) {
          member->running = true;
          --q->waiting;
          --waiting_;
          taken.push_back(member);
        }
      }
      run.members = std::move(taken);
    }
    NoteRunning(master->domain, 1 + static_cast<int>(run.members.size()));
    running_.push_back(std::move(run));
    started = true;
  }
  // Queues that wait for another profile's checks to end start counting
  // their turn now.
  auto now = Clock::now();
  for (auto& [id, q] : queues_) {
    bool blocked = q->waiting > 0 && !running_.empty() && q->profile != profile_;
    if (blocked && !q->blocked) q->waiting_since = now;
    q->blocked = blocked;
  }
  return started;
}

// Hands the row over and frees the record with its engine and log.
void CheckPool::Deliver(Item* item) {
  ResultRow row;
  row.line_no = item->line.line_no;
  CM_email* r = item->record;
  row.state = r->state.load();
  row.result = r->result.load();
  row.address = r->email != nullptr ? r->email : item->line.text;
  if (row.state == Complete) {
    row.result_text = FromLibrary(item->verify->GetResultString());
    row.comment = FromLibrary(item->verify->GetCommentString());
  }
  if (item->queue->options.with_log) row.log = FromLibrary(r->log.load());
  item->done = true;
  item->verify.reset();
  item->record = nullptr;
  {
    std::lock_guard<std::mutex> lock(stats_mu_);
    ++stats_.by_result[ResultKey(row.result)];
  }
  item->queue->sink(item->seq, row);
}

void CheckPool::Finish(const std::shared_ptr<Item>& item, bool stopping) {
  item->running = false;
  int state = item->record->state.load();
  if (state == Complete) {
    Deliver(item.get());
  } else if (state == Ready && !stopping && !stopping_) {
    // Back from a group without a result (not asked, or the master timed
    // out): check it again, alone.
    item->solo = true;
    Queue* q = item->queue;
    q->ready.push_front(item);
    ++q->waiting;
    ++waiting_;
  }
  // Otherwise (stopping) the line has no row: it stays pending in the store.
}

// Returns true when some check ended. `hard` stops every check still running.
bool CheckPool::PollChecks(bool hard) {
  bool progressed = false;
  for (size_t i = 0; i < running_.size();) {
    Running& run = running_[i];
    CEmailVerify* v = run.master->verify.get();
    bool ended = v->IsComplete() != 0;
    if (!ended && (hard || (run.soft_stopped && v->record.IsNotStoped() == 0))) {
      v->Stop();  // back to Ready at once
      ended = true;
    }
    if (!ended) {
      ++i;
      continue;
    }
    bool settled = true;
    for (const std::shared_ptr<Item>& member : run.members)
      if (member->record->state.load() == Checking) settled = false;
    if (!settled && !hard) {
      ++i;
      continue;
    }
    Running finished = std::move(run);
    running_.erase(running_.begin() + static_cast<long>(i));
    NoteRunning(finished.master->domain, -1 - static_cast<int>(finished.members.size()));
    bool stopping = hard || finished.soft_stopped;
    Finish(finished.master, stopping);
    for (const std::shared_ptr<Item>& member : finished.members) Finish(member, stopping);
    progressed = true;
  }
  return progressed;
}

void CheckPool::StopQueue(Queue* q) {
  for (size_t i = 0; i < running_.size();) {
    if (running_[i].master->queue != q) {
      ++i;
      continue;
    }
    Running& run = running_[i];
    if (run.master->verify->IsComplete() == 0) run.master->verify->Stop();
    NoteRunning(run.master->domain, -1 - static_cast<int>(run.members.size()));
    running_.erase(running_.begin() + static_cast<long>(i));
  }
  waiting_ -= q->waiting;
  q->waiting = 0;
}

}  // namespace ambrelle::service
