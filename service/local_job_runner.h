// JobRunner on the engine of this process (CheckPool) and a JobStore.
//
// A pump thread feeds each running job's lines to the pool from the store,
// a window at a time (so a job of a million lines holds only its window in
// memory), and writes the rows that came back to the store in batches, each
// batch as soon as the pump gets to it (within a few milliseconds of the
// result). A job whose lines all hold a result is done.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "service/check_pool.h"
#include "service/job_runner.h"
#include "service/job_store.h"

namespace ambrelle::service {

class LocalJobRunner : public JobRunner {
 public:
  // `window`: lines of one job handed to the pool at once (0: from the
  // pool's threads, at least 20,000). Groups form among the lines of the
  // window: with a thousand domains in a list, a window of a few thousand
  // lines would make groups of a few addresses instead of full ones.
  LocalJobRunner(JobStore* store, CheckPool* pool, size_t window = 0);
  ~LocalJobRunner() override;

  void StartJob(const std::string& id) override;
  bool CancelJob(const std::string& id) override;
  bool CheckOne(const std::string& line, const CheckOptions& options, std::chrono::milliseconds wait,
                ResultRow* row) override;
  void WaitForProgress(const std::string& id, std::chrono::milliseconds wait) override;
  void SoftStop(std::chrono::milliseconds bound) override;
  RunnerStats Stats() override;

 private:
  struct Job;

  void Pump();
  // One round for one job; true when it moved. Called with jobs_mu_ held.
  bool Serve(Job* job);
  void Save(Job* job);
  void Notify();

  JobStore* store_;
  CheckPool* pool_;
  size_t window_;

  std::mutex jobs_mu_;  // the job map, and the store work of a round
  std::map<std::string, std::shared_ptr<Job>> jobs_;
  bool stopping_ = false;
  bool quit_ = false;
  std::condition_variable pump_wake_;

  std::mutex progress_mu_;
  std::condition_variable progress_;
  uint64_t progress_epoch_ = 0;

  std::atomic<long> checks_waiting_{0};
  std::thread pump_;
};

}  // namespace ambrelle::service
