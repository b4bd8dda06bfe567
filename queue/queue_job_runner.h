// JobRunner that hands a job's lines to `ambrelle worker` processes through
// the broker, keeping the job in PostgreSQL (PgJobStore).
//
// StartJob publishes the lines still without a result as batches (batch.h),
// a chunk at a time, each chunk in one broker transaction; once all went
// out the job is marked published, so a restarted service does not send
// them again. A service that dies while publishing sends the job's open
// lines once more at the next start: a line checked twice is stored once.
//
// A thread watches the running jobs in the database: a job whose lines all
// hold a result is done. Cancelling a job marks it so in the database;
// workers drop its batches. One-address checks run on this process's
// engine (`local`), where the caller waits.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "queue/amqp_link.h"
#include "queue/pg_job_store.h"
#include "service/job_runner.h"

namespace ambrelle::queue {

class QueueJobRunner : public service::JobRunner {
 public:
  // Lines read from the database per chunk of batches published.
  static constexpr size_t kChunk = 2000;

  QueueJobRunner(PgJobStore* store, std::string queue_url, std::string queue_name, service::JobRunner* local);
  ~QueueJobRunner() override;

  void StartJob(const std::string& id) override;
  bool CancelJob(const std::string& id) override;
  bool CheckOne(const std::string& line, const service::CheckOptions& options, std::chrono::milliseconds wait,
                ResultRow* row) override;
  void WaitForProgress(const std::string& id, std::chrono::milliseconds wait) override;
  void SoftStop(std::chrono::milliseconds bound) override;
  service::RunnerStats Stats() override;

 private:
  struct Job {
    bool published = false;
    long last_published = -1;  // position of the last line sent this run
    long done = -1;            // rows with a result, last seen
  };

  void Loop();
  // Publishes the next chunk of the job; false when the broker or the
  // database failed (tried again on the next round).
  bool PublishChunk(const std::string& id, Job* job);
  void Notify();

  PgJobStore* store_;
  AmqpLink link_;  // the loop thread's
  service::JobRunner* local_;

  std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Job> jobs_;
  bool quit_ = false;

  std::mutex progress_mu_;
  std::condition_variable progress_;
  uint64_t progress_epoch_ = 0;

  std::thread thread_;
};

}  // namespace ambrelle::queue
