// What runs the checks of the service's jobs and one-address checks. The
// HTTP layer sees only this interface: the runner in this process
// (LocalJobRunner, on the engine of this process) is one implementation; a
// runner that hands the lines to workers on other machines is another.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include "cli/output.h"
#include "service/check_options.h"

namespace ambrelle::service {

struct RunnerStats {
  long checks_running = 0;
  long lines_waiting = 0;   // handed to the engine, not started yet
  long jobs_running = 0;
  long checks_waiting = 0;  // one-address checks in progress
  // Finished since start, by (ResultKey, reason).
  std::map<std::pair<std::string, std::string>, long> checks_by_reason;
  std::map<std::string, long> running_by_domain;
};

class JobRunner {
 public:
  virtual ~JobRunner() = default;

  // Begins, or continues after a restart, the stored job `id`: its lines
  // without a result are checked and each result is stored as it comes.
  virtual void StartJob(const std::string& id) = 0;
  // Stops the job (state cancelled); the results known so far stay.
  // False when it is not running here.
  virtual bool CancelJob(const std::string& id) = 0;
  // Checks one address line now. False when no result came within `wait`
  // or the runner is stopping.
  virtual bool CheckOne(const std::string& line, const CheckOptions& options, std::chrono::milliseconds wait,
                        ResultRow* row) = 0;
  // Returns when the job stored new results or changed state, or after
  // `wait`.
  virtual void WaitForProgress(const std::string& id, std::chrono::milliseconds wait) = 0;
  // Lets running checks end for up to `bound`, stores what they found and
  // stops; unfinished jobs stay as they are, to be continued at the next
  // start.
  virtual void SoftStop(std::chrono::milliseconds bound) = 0;
  virtual RunnerStats Stats() = 0;
};

}  // namespace ambrelle::service
