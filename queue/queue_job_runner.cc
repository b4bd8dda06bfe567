/*
 * Runs jobs by sending their open lines to the broker and watching the database until the results
 * are in. StartJob only enters the id in jobs_; the thread in Loop then sends chunks, follows the
 * stored state and done number, and marks the job done. Loop holds mu_ for a whole round and gives
 * it up just while waiting, so StartJob, CancelJob and Stats may have to wait for a round to end.
 * Progress has a mutex and counter of its own, so callers waiting for it do not hold up the loop.
 */
#include "queue/queue_job_runner.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "queue/batch.h"

namespace ambrelle::queue {
namespace {

// How often the running jobs' progress is read from the database.
constexpr std::chrono::milliseconds kPoll{100};
// Wait before the broker is tried again after a failure.
constexpr std::chrono::milliseconds kRetry{500};

}  // namespace

QueueJobRunner::QueueJobRunner(PgJobStore* store, std::string queue_url, std::string queue_name,
                               service::JobRunner* local)
    : store_(store), link_(std::move(queue_url), std::move(queue_name), /*heartbeat_seconds=*/0), local_(local) {
  thread_ = std::thread([this] { Loop(); });
}

QueueJobRunner::~QueueJobRunner() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void QueueJobRunner::StartJob(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  // Entering a running job again would reset last_published and send its open lines twice.
  if (quit_ || jobs_.count(id) != 0) return;
  jobs_[id] = Job{};
  wake_.notify_all();
}

bool QueueJobRunner::CancelJob(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (jobs_.erase(id) == 0) return false;
  // Workers see the state and drop the job's batches unchecked.
  store_->SetState(id, service::JobState::kCancelled);
  Notify();
  return true;
}

bool QueueJobRunner::CheckOne(const std::string& line, const service::CheckOptions& options,
                              std::chrono::milliseconds wait, ResultRow* row) {
  return local_->CheckOne(line, options, wait, row);
}

// Progress of any job ends the wait, so the caller has to look at its own job again. The counter
// is compared because a condition variable can wake without a notify.
void QueueJobRunner::WaitForProgress(const std::string& id, std::chrono::milliseconds wait) {
  (void)id;
  std::unique_lock<std::mutex> lock(progress_mu_);
  uint64_t epoch = progress_epoch_;
  progress_.wait_for(lock, wait, [&] { return progress_epoch_ != epoch; });
}

void QueueJobRunner::Notify() {
  std::lock_guard<std::mutex> lock(progress_mu_);
  ++progress_epoch_;
  progress_.notify_all();
}

void QueueJobRunner::SoftStop(std::chrono::milliseconds bound) {
  // The checks run on the workers and go on without this process; what is
  // left to publish is published at the next start.
  local_->SoftStop(bound);
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  wake_.notify_all();
  // The service may end with _exit next: the loop is over by then.
  if (thread_.joinable()) thread_.join();
}

service::RunnerStats QueueJobRunner::Stats() {
  service::RunnerStats s = local_->Stats();
  std::lock_guard<std::mutex> lock(mu_);
  s.jobs_running = static_cast<long>(jobs_.size());
  return s;
}

bool QueueJobRunner::PublishChunk(const std::string& id, Job* job) {
  service::JobInfo info;
  if (!store_->GetJob(id, false, &info)) return false;
  service::CheckOptions options;
  std::string error;
  service::ParseCheckOptions(nlohmann::json::parse(info.options, nullptr, false), service::CheckOptions(), &options,
                             &error);
  std::vector<service::PendingLine> lines;
  if (!store_->Pending(id, job->last_published, kChunk, &lines)) return false;
  std::vector<std::string> bodies;
  for (const Batch& b : MakeBatches(id, lines, options.grouping, static_cast<size_t>(options.group_size)))
    bodies.push_back(EncodeBatch(b));
  if (!bodies.empty() && !link_.Publish(bodies, &error)) {
    std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
    return false;
  }
  // Moved on only after the broker took the batches, so a failed chunk is read and sent again.
  if (!lines.empty()) job->last_published = lines.back().seq;
  // With 4500 open lines the chunks are 2000, 2000 and 500, and the short one ends the job's
  // publishing; with 4000, a third and empty chunk does. If the mark fails, published stays false
  // and a later round tries again.
  if (lines.size() < kChunk) job->published = store_->MarkPublished(id);
  return true;
}

void QueueJobRunner::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!quit_) {
    bool failed = false;
    for (auto it = jobs_.begin(); it != jobs_.end() && !quit_;) {
      const std::string id = it->first;
      Job& job = it->second;
      service::JobInfo info;
      if (!store_->GetJob(id, false, &info)) {
        failed = true;  // the database is away, or the job was deleted
        // The database answers although GetJob failed, so the job was deleted.
        if (store_->SchemaVersion() > 0) {
          it = jobs_.erase(it);
          continue;
        }
        ++it;
        continue;
      }
      if (service::IsFinal(info.state)) {
        it = jobs_.erase(it);
        Notify();
        continue;
      }
      if (info.state == service::JobState::kQueued) store_->SetState(id, service::JobState::kRunning);
      if (!job.published && job.last_published < 0) store_->Published(id, &job.published);
      if (!job.published && !PublishChunk(id, &job)) failed = true;
      if (info.done != job.done) {
        job.done = info.done;
        Notify();
      }
      // A job without lines passes at once, since 0 >= 0. If the job was cancelled meanwhile,
      // SetState returns false and the next round removes it by its final state.
      if (info.done >= info.total && store_->SetState(id, service::JobState::kDone)) {
        it = jobs_.erase(it);
        Notify();
        continue;
      }
      ++it;
    }
    bool publishing = false;
    for (auto& [id, job] : jobs_) publishing |= !job.published;
    // A failure makes the loop pause even when chunks are left. Otherwise publishing goes straight
    // on, and the zero wait still releases mu_ for a moment.
    wake_.wait_for(lock, failed ? kRetry : publishing ? std::chrono::milliseconds(0) : kPoll);
  }
}

}  // namespace ambrelle::queue
