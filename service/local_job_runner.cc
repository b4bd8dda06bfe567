/*
 * Moves the lines of stored jobs through the check pool and their results back into the store.
 * StartJob registers a job; the pump thread then pushes its pending lines, the pool's callback
 * gathers rows in the job's own buffer, and the pump saves them and marks the job done once
 * nothing is unread, in flight or unsaved. CheckOne goes round store and pump with a queue of its
 * own. Where locks nest, jobs_mu_ comes before a job's mu; the job callback takes only the latter,
 * so rows can arrive during a round.
 */
#include "service/local_job_runner.h"

#include <nlohmann/json.hpp>

namespace ambrelle::service {

struct LocalJobRunner::Job {
  std::string id;
  uint64_t queue = 0;
  // Starts at -1 so that the first Pending call begins at position 0.
  long last_pushed = -1;  // position of the last line handed to the pool
  bool exhausted = false; // every line without a result was handed over
  bool started = false;
  std::mutex mu;          // the two below, shared with the pool's thread
  // The callback lowers this in the same locked step that adds the row to finished, so a line is
  // never missing from both.
  long in_flight = 0;
  std::vector<StoredRow> finished;
};

LocalJobRunner::LocalJobRunner(JobStore* store, CheckPool* pool, size_t window)
    : store_(store),
      pool_(pool),
      window_(window > 0 ? window : std::max<size_t>(20000, static_cast<size_t>(pool->threads()) * 40)) {
  pump_ = std::thread([this] { Pump(); });
}

LocalJobRunner::~LocalJobRunner() {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    quit_ = true;
  }
  pump_wake_.notify_all();
  // Joined without jobs_mu_, which the pump needs to see quit_ and leave its loop.
  pump_.join();
  std::lock_guard<std::mutex> lock(jobs_mu_);
  for (auto& [id, job] : jobs_) pool_->RemoveQueue(job->queue);
  jobs_.clear();
}

void LocalJobRunner::StartJob(const std::string& id) {
  JobInfo info;
  if (!store_->GetJob(id, false, &info) || IsFinal(info.state)) return;
  CheckOptions options;
  std::string error;
  ParseCheckOptions(nlohmann::json::parse(info.options, nullptr, false), CheckOptions(), &options, &error);
  auto job = std::make_shared<Job>();
  job->id = id;
  Job* raw = job.get();
  std::lock_guard<std::mutex> lock(jobs_mu_);
  if (stopping_ || jobs_.count(id) != 0) return;
  // The callback holds a bare pointer, so a job may leave jobs_ only after RemoveQueue on its
  // queue.
  job->queue = pool_->AddQueue(options, info.csv, false, [this, raw](long seq, const ResultRow& row) {
    {
      std::lock_guard<std::mutex> job_lock(raw->mu);
      raw->finished.push_back(StoredRow{seq, row});
      --raw->in_flight;
    }
    pump_wake_.notify_all();
  });
  jobs_[id] = job;
  pump_wake_.notify_all();
}

// The queue goes first so that Save sees the last rows. Holding jobs_mu_ throughout keeps the pump
// from marking the job done in between.
bool LocalJobRunner::CancelJob(const std::string& id) {
  std::lock_guard<std::mutex> lock(jobs_mu_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return false;
  pool_->RemoveQueue(it->second->queue);  // no row comes for it after this
  Save(it->second.get());
  store_->SetState(id, JobState::kCancelled);
  jobs_.erase(it);
  Notify();
  return true;
}

bool LocalJobRunner::CheckOne(const std::string& line, const CheckOptions& options, std::chrono::milliseconds wait,
                              ResultRow* row) {
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    ResultRow row;
  };
  // Shared with the callback, so the answer still exists if a row comes after the wait has timed
  // out.
  auto answer = std::make_shared<Answer>();
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    if (stopping_) return false;
  }
  ++checks_waiting_;
  uint64_t queue = pool_->AddQueue(options, false, true, [answer](long, const ResultRow& r) {
    std::lock_guard<std::mutex> lock(answer->mu);
    answer->row = r;
    answer->got = true;
    answer->cv.notify_all();
  });
  pool_->Push(queue, {PendingLine{0, JobLine{-1, line}}});
  bool got;
  {
    std::unique_lock<std::mutex> lock(answer->mu);
    // The predicate also catches a row that came before the wait began.
    got = answer->cv.wait_for(lock, wait, [&] { return answer->got; });
  }
  pool_->RemoveQueue(queue);
  --checks_waiting_;
  if (!got) return false;
  std::lock_guard<std::mutex> lock(answer->mu);
  *row = std::move(answer->row);
  return true;
}

void LocalJobRunner::WaitForProgress(const std::string& id, std::chrono::milliseconds wait) {
  (void)id;  // any job's progress wakes every waiter: they are few
  std::unique_lock<std::mutex> lock(progress_mu_);
  // Only progress after this point ends the wait, and it may be another job's, so a caller has to
  // look at its job again.
  uint64_t epoch = progress_epoch_;
  progress_.wait_for(lock, wait, [&] { return progress_epoch_ != epoch; });
}

void LocalJobRunner::Notify() {
  std::lock_guard<std::mutex> lock(progress_mu_);
  ++progress_epoch_;
  progress_.notify_all();
}

void LocalJobRunner::SoftStop(std::chrono::milliseconds bound) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    // Set before the pool stops: Serve then pushes no more lines and Pump marks no job done. The
    // lock is released while the pool winds down, so the pump can go on saving rows.
    stopping_ = true;
  }
  pool_->SoftStop(bound);
  std::lock_guard<std::mutex> lock(jobs_mu_);
  for (auto& [id, job] : jobs_) Save(job.get());
  Notify();
}

RunnerStats LocalJobRunner::Stats() {
  PoolStats p = pool_->Stats();
  RunnerStats s;
  s.checks_running = p.running;
  s.lines_waiting = p.waiting;
  s.checks_by_reason = std::move(p.by_reason);
  s.running_by_domain = std::move(p.running_by_domain);
  s.checks_waiting = checks_waiting_.load();
  std::lock_guard<std::mutex> lock(jobs_mu_);
  s.jobs_running = static_cast<long>(jobs_.size());
  return s;
}

// Writes the rows that came back. A batch the store refuses stays for the
// next round.
void LocalJobRunner::Save(Job* job) {
  std::vector<StoredRow> rows;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    // Swapped out so that the callback need not wait for the database write.
    rows.swap(job->finished);
  }
  if (rows.empty()) return;
  // Zero is no failure: it means that the rows already held results.
  if (store_->SaveResults(job->id, rows) < 0) {
    std::lock_guard<std::mutex> lock(job->mu);
    job->finished.insert(job->finished.begin(), rows.begin(), rows.end());
    return;
  }
  Notify();
}

bool LocalJobRunner::Serve(Job* job) {
  bool moved = false;
  if (!job->started) {
    store_->SetState(job->id, JobState::kRunning);
    job->started = true;
    moved = true;
  }
  size_t had;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    had = job->finished.size();
  }
  if (had > 0) {
    Save(job);
    moved = true;
  }
  long in_flight;
  {
    std::lock_guard<std::mutex> lock(job->mu);
    in_flight = job->in_flight;
  }
  // Refills only once about half the window is free: with 20,000, at 10,000 in flight or fewer,
  // asking for the other 10,000 or more. The + 1 lets a window of 1 refill at zero.
  if (!job->exhausted && !stopping_ && static_cast<size_t>(in_flight) < window_ / 2 + 1) {
    size_t want = window_ - static_cast<size_t>(in_flight);
    std::vector<PendingLine> lines;
    // A failed read is asked again at the next round, never taken for the
    // end of the job's lines.
    const bool read = store_->Pending(job->id, job->last_pushed, want, &lines);
    // A full read leaves the end open: 20,000 lines with a window of 20,000 need a second, empty
    // read to set this.
    if (read && lines.size() < want) job->exhausted = true;
    if (!lines.empty()) {
      // Lines in flight have no stored result yet, so Pending would return them again without this
      // position.
      job->last_pushed = lines.back().seq;
      {
        std::lock_guard<std::mutex> lock(job->mu);
        // Counted before the push, since the callback may lower the count before Push returns.
        job->in_flight += static_cast<long>(lines.size());
      }
      pool_->Push(job->queue, std::move(lines));
      moved = true;
    }
  }
  return moved;
}

// Holds jobs_mu_ through each round, store work included, and lets go of it only in the wait,
// which is reached when a round moved nothing.
void LocalJobRunner::Pump() {
  std::unique_lock<std::mutex> lock(jobs_mu_);
  while (!quit_) {
    bool moved = false;
    for (auto it = jobs_.begin(); it != jobs_.end();) {
      Job* job = it->second.get();
      moved |= Serve(job);
      bool over;
      {
        std::lock_guard<std::mutex> job_lock(job->mu);
        over = job->exhausted && job->in_flight == 0 && job->finished.empty();
      }
      if (over && !stopping_) {
        pool_->RemoveQueue(job->queue);
        store_->SetState(job->id, JobState::kDone);
        it = jobs_.erase(it);
        Notify();
        moved = true;
      } else {
        ++it;
      }
    }
    // The callback notifies without jobs_mu_, so a wake-up can fall between the round and this
    // wait; the timeout bounds the delay to about 20 ms while there are jobs.
    if (!moved) pump_wake_.wait_for(lock, std::chrono::milliseconds(jobs_.empty() ? 200 : 20));
  }
}

}  // namespace ambrelle::service
