#include "queue/worker_command.h"

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <list>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/run.h"
#include "orblib/control.h"
#include "queue/amqp_link.h"
#include "queue/batch.h"
#include "queue/credentials.h"
#include "queue/pg_job_store.h"
#include "service/check_pool.h"
#include "service/service_paths.h"

namespace ambrelle::queue {
namespace {

using Clock = std::chrono::steady_clock;

// The broker notices a worker that vanished without closing its connection
// (a machine that lost power) after two missed heartbeats, and gives its
// batches to others.
constexpr int kHeartbeatSeconds = 15;

void Say(const std::string& message) { std::fprintf(stderr, "ambrelle: %s\n", message.c_str()); }

// One delivered batch on its way through the pool.
struct InFlight {
  uint64_t tag = 0;
  uint64_t generation = 0;  // of the broker connection it came on
  std::string job;
  uint64_t queue = 0;       // pool queue; 0 until its lines went in
  size_t expected = 0;
  std::mutex mu;            // rows, filled on the pool's thread
  std::vector<service::StoredRow> rows;
  bool Complete() {
    std::lock_guard<std::mutex> lock(mu);
    return rows.size() >= expected;
  }
};

class Worker {
 public:
  Worker(const WorkerOptions& options, const Endpoints& endpoints, std::unique_ptr<PgJobStore> store)
      : options_(options),
        store_(std::move(store)),
        link_(endpoints.queue_url, options.queue_name, kHeartbeatSeconds),
        pool_(options.threads),
        prefetch_(options.prefetch > 0 ? options.prefetch : std::max(2, options.threads / 2)),
        shown_queue_(RedactUrl(endpoints.queue_url)) {}

  int Run(const sigset_t& stop_signals);

 private:
  void Connect(Clock::time_point now);
  // Takes a delivered message in; false when the database could not be
  // asked (the batch waits in held_).
  bool Take(const std::shared_ptr<InFlight>& batch, const Batch& lines);
  void StoreFinished();

  WorkerOptions options_;
  std::unique_ptr<PgJobStore> store_;
  AmqpLink link_;
  service::CheckPool pool_;
  const int prefetch_;
  const std::string shown_queue_;
  std::list<std::shared_ptr<InFlight>> running_;
  // Delivered, not started yet (the database was away), with their lines.
  std::list<std::pair<std::shared_ptr<InFlight>, Batch>> held_;
  Clock::time_point next_connect_{};
  std::chrono::milliseconds backoff_{500};
  bool was_connected_ = false;
};

void Worker::Connect(Clock::time_point now) {
  if (link_.connected() || now < next_connect_) return;
  std::string error;
  if (link_.Connect(&error) && link_.Consume(prefetch_, &error)) {
    Say(std::string(was_connected_ ? "connected again to " : "taking batches from ") + shown_queue_ + " (" +
        std::to_string(options_.threads) + " threads, " + std::to_string(prefetch_) + " batches at a time)");
    was_connected_ = true;
    backoff_ = std::chrono::milliseconds(500);
    // Batches of the old connection that were not started come again.
    held_.remove_if([&](const auto& h) { return h.first->generation != link_.generation(); });
    return;
  }
  Say(error + " (trying again)");
  next_connect_ = now + backoff_;
  backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(5000));
}

bool Worker::Take(const std::shared_ptr<InFlight>& batch, const Batch& lines) {
  service::JobInfo info;
  if (!store_->GetJob(lines.job, false, &info)) {
    if (store_->SchemaVersion() < 0) return false;  // the database is away
    info.state = service::JobState::kCancelled;     // deleted
  }
  std::vector<long> open;
  if (!service::IsFinal(info.state)) {
    std::vector<long> seqs;
    for (const service::PendingLine& l : lines.lines) seqs.push_back(l.seq);
    if (!store_->Unfinished(lines.job, seqs, &open)) return false;
  }
  if (open.empty()) {  // cancelled, deleted, or checked before
    if (batch->generation == link_.generation()) link_.Ack(batch->tag);
    return true;
  }
  service::CheckOptions options;
  std::string error;
  service::ParseCheckOptions(nlohmann::json::parse(info.options, nullptr, false), service::CheckOptions(), &options,
                             &error);
  std::vector<service::PendingLine> todo;
  for (const service::PendingLine& l : lines.lines)
    if (std::binary_search(open.begin(), open.end(), l.seq)) todo.push_back(l);
  batch->job = lines.job;
  batch->expected = todo.size();
  InFlight* raw = batch.get();
  batch->queue = pool_.AddQueue(options, info.csv, false, [raw](long seq, const ResultRow& row) {
    std::lock_guard<std::mutex> lock(raw->mu);
    raw->rows.push_back(service::StoredRow{seq, row});
  });
  pool_.Push(batch->queue, std::move(todo));
  running_.push_back(batch);
  return true;
}

void Worker::StoreFinished() {
  for (auto it = running_.begin(); it != running_.end();) {
    InFlight& b = **it;
    if (!b.Complete()) {
      ++it;
      continue;
    }
    std::vector<service::StoredRow> rows;
    {
      std::lock_guard<std::mutex> lock(b.mu);
      rows = b.rows;
    }
    if (store_->SaveResults(b.job, rows) < 0) return;  // the database is away: again next round
    pool_.RemoveQueue(b.queue);
    // From an older connection the tag is void; the broker delivers the
    // batch again and it is found checked.
    if (b.generation == link_.generation()) link_.Ack(b.tag);
    it = running_.erase(it);
  }
}

int Worker::Run(const sigset_t& stop_signals) {
  bool stopping = false;
  Clock::time_point deadline{};
  int sig = 0;  // a stop signal taken while waiting below
  for (;;) {
    if (sig <= 0) {
      struct timespec none {0, 0};
      sig = sigtimedwait(&stop_signals, nullptr, &none);
    }
    if (sig == SIGINT || sig == SIGTERM) {
      sig = 0;
      if (stopping) return kExitInterrupted;
      stopping = true;
      deadline = Clock::now() + std::chrono::seconds(options_.stop_wait);
      Say("stopping (running batches may take up to " + std::to_string(options_.stop_wait) +
          " s; a second signal stops at once)");
    }
    StoreFinished();
    if (stopping && (running_.empty() || Clock::now() >= deadline)) break;
    for (auto it = held_.begin(); !stopping && it != held_.end();) {
      if (!Take(it->first, it->second)) break;
      it = held_.erase(it);
    }
    Connect(Clock::now());
    if (stopping || !link_.connected() || !held_.empty()) {
      struct timespec tick {0, 20000000};
      sig = sigtimedwait(&stop_signals, nullptr, &tick);
      continue;
    }
    std::string body;
    uint64_t tag = 0;
    AmqpLink::Got got = link_.Next(std::chrono::milliseconds(20), &body, &tag);
    if (got == AmqpLink::Got::kBroken) {
      Say("lost the broker " + shown_queue_ + " (connecting again)");
      continue;
    }
    if (got != AmqpLink::Got::kMessage) continue;
    auto batch = std::make_shared<InFlight>();
    batch->tag = tag;
    batch->generation = link_.generation();
    Batch lines;
    if (!DecodeBatch(body, &lines)) {
      Say("dropped a message that is no batch");
      link_.Ack(tag);
      continue;
    }
    if (!Take(batch, lines)) held_.emplace_back(batch, std::move(lines));
  }
  // What did not end goes back to the broker with the connection; the rows
  // of those batches that did end are kept, so that their next worker
  // checks only the rest.
  pool_.SoftStop(std::chrono::milliseconds(0));
  StoreFinished();
  for (const std::shared_ptr<InFlight>& b : running_) {
    std::lock_guard<std::mutex> lock(b->mu);
    if (!b->rows.empty()) store_->SaveResults(b->job, b->rows);
  }
  link_.Close();
  Say("stopped");
  return kExitOk;
}

}  // namespace

std::string DefaultCredentialsPath() { return service::SettingsDirectory() + "/credentials"; }

int RunWorker(const WorkerOptions& options) {
  Endpoints endpoints;
  std::string error;
  std::string credentials = options.credentials.empty() ? DefaultCredentialsPath() : options.credentials;
  if (!ResolveEndpoints(options.queue, options.db, credentials, !options.credentials.empty(), &endpoints, &error)) {
    Say(error);
    return kExitUsage;
  }
  // Taken by the loop alone (sigtimedwait); the pool's threads inherit the
  // mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<PgJobStore> store;
  for (int attempt = 0; !store; ++attempt) {
    store = PgJobStore::Open(endpoints.db_url, &error);
    if (store) break;
    if (attempt == 0) Say(error + " (trying again)");
    struct timespec wait {1, 0};
    int sig = sigtimedwait(&stop_signals, nullptr, &wait);
    if (sig == SIGINT || sig == SIGTERM) return kExitInterrupted;
  }
  Worker worker(options, endpoints, std::move(store));
  return worker.Run(stop_signals);
}

}  // namespace ambrelle::queue
