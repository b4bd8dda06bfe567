// JobStore on an embedded SQLite database (one file, write-ahead log).
//
// One connection, used under a mutex: the service's writes are small
// batches and its reads are short pages, so a pool of connections would buy
// nothing but lock contention inside SQLite. With the write-ahead log and
// synchronous=NORMAL a committed batch survives the process being killed
// (it is in the log file, the kernel holds it); only a power loss can take
// the last batches back.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "service/job_store.h"

struct sqlite3;

namespace ambrelle::service {

class SqliteJobStore : public JobStore {
 public:
  ~SqliteJobStore() override;

  // Opens (or creates, with mode 0600) the database file `path`. Null with
  // a one-line `error` when it cannot be opened or is not a store of ours.
  static std::unique_ptr<SqliteJobStore> Open(const std::string& path, std::string* error);

  bool CreateJob(const NewJob& job, std::string* id, std::string* error) override;
  bool GetJob(const std::string& id, bool with_counts, JobInfo* info) override;
  std::vector<JobInfo> ListJobs() override;
  std::vector<std::string> UnfinishedJobs() override;
  bool Pending(const std::string& id, long after, size_t limit, std::vector<PendingLine>* lines) override;
  long SaveResults(const std::string& id, const std::vector<StoredRow>& rows) override;
  std::vector<StoredRow> Results(const std::string& id, long from, size_t limit) override;
  bool SetState(const std::string& id, JobState state) override;
  bool DeleteJob(const std::string& id) override;
  long RemoveFinishedBefore(int64_t before) override;

 private:
  explicit SqliteJobStore(sqlite3* db) : db_(db) {}
  bool Exec(const char* sql);

  std::mutex mu_;
  sqlite3* db_;
};

// A new job id: 16 random hexadecimal digits.
std::string NewJobId();

}  // namespace ambrelle::service
