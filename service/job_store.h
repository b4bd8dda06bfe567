// What the service keeps of its jobs, behind one interface: the jobs, their
// input lines and each line's result once it is known. The service runs on
// an embedded SQLite store (sqlite_job_store.h); a shared database for
// several machines is another implementation of the same interface.
//
// A row's result is written exactly once: SaveResults ignores a row that
// already has one, so a check repeated after a crash (its result was lost
// with the process before it was written) can never add a second row, and a
// result that was written is never asked for again (Pending skips it).
//
// Every method may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/output.h"

namespace ambrelle::service {

enum class JobState { kQueued, kRunning, kDone, kCancelled };

const char* JobStateName(JobState state);
bool ParseJobState(const std::string& name, JobState* state);
// Done or cancelled: nothing will be checked for it any more.
inline bool IsFinal(JobState s) { return s == JobState::kDone || s == JobState::kCancelled; }

struct JobLine {
  int line_no = 0;   // from 1, as in the uploaded list
  std::string text;  // the line as uploaded
};

struct NewJob {
  std::string options;  // the job's check options as a JSON object text
  bool csv = false;     // lines are CSV records
  std::vector<JobLine> lines;
};

// Finished rows of a job per result (and reason, where the engine gives one).
struct ResultCount {
  std::string result;  // ResultKey of the row
  std::string reason;  // empty where there is none
  long count = 0;
};

struct JobInfo {
  std::string id;
  JobState state = JobState::kQueued;
  int64_t created = 0;   // Unix seconds
  int64_t finished = 0;  // 0 while not final
  long total = 0;        // lines
  long done = 0;         // rows with a result
  bool csv = false;
  std::string options;
  std::vector<ResultCount> counts;
};

// A line that still waits for its result.
struct PendingLine {
  long seq = 0;  // position in the job, from 0
  JobLine line;
};

struct StoredRow {
  long seq = 0;
  ResultRow row;  // its reason, catch-all flag, reply codes and exchanger included
};

class JobStore {
 public:
  virtual ~JobStore() = default;

  // Stores a job in state queued with all its lines; `id` gets its new id.
  virtual bool CreateJob(const NewJob& job, std::string* id, std::string* error) = 0;
  // False when there is no such job. `with_counts` also fills info->counts.
  virtual bool GetJob(const std::string& id, bool with_counts, JobInfo* info) = 0;
  // Every job, newest first (without counts).
  virtual std::vector<JobInfo> ListJobs() = 0;
  // Jobs that are neither done nor cancelled, oldest first.
  virtual std::vector<std::string> UnfinishedJobs() = 0;
  // Up to `limit` lines of the job after position `after` (-1: from the
  // start) that have no result, in input order, into `lines`. False when
  // the store could not be read: fewer lines then never mean "no more".
  virtual bool Pending(const std::string& id, long after, size_t limit, std::vector<PendingLine>* lines) = 0;
  // Writes the results (one transaction); rows that already hold one are
  // left as they are. Returns the number of rows written, -1 on failure.
  virtual long SaveResults(const std::string& id, const std::vector<StoredRow>& rows) = 0;
  // Up to `limit` rows that hold a result at positions >= `from`, in input
  // order.
  virtual std::vector<StoredRow> Results(const std::string& id, long from, size_t limit) = 0;
  // Moves the job to `state`; a final state also stamps the finish time.
  // False when there is no such job or it is final already.
  virtual bool SetState(const std::string& id, JobState state) = 0;
  // Removes the job with its lines and results.
  virtual bool DeleteJob(const std::string& id) = 0;
  // Removes the final jobs that finished before `before` (Unix seconds).
  // Returns how many.
  virtual long RemoveFinishedBefore(int64_t before) = 0;
};

}  // namespace ambrelle::service
