// JobStore on a PostgreSQL database shared by the service and its workers
// on other machines (libpq).
//
// One connection, used under a mutex. A call that finds the connection
// broken (the server restarted) connects again first; a call that fails
// returns its failure and the next one tries again, so callers retry
// instead of waiting here.
//
// SaveResults is safe against two workers storing the same line at once (a
// batch delivered again while its first worker still runs): each line is
// updated only while it holds no result, under its row lock, so the second
// writer sees it done and counts nothing. Lines are locked in input order,
// so two batches never deadlock on them.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "service/job_store.h"

namespace ambrelle::queue {

using service::JobInfo;
using service::JobState;
using service::NewJob;
using service::PendingLine;
using service::StoredRow;

class PgJobStore : public service::JobStore {
 public:
  ~PgJobStore() override;

  // Connects to `conninfo` (a postgresql:// URL or key=value text) and
  // brings the schema up to date (migrations in order, under an advisory
  // lock so that several processes starting at once apply each once). Null
  // with a one-line `error` otherwise; the error never holds a password.
  static std::unique_ptr<PgJobStore> Open(const std::string& conninfo, std::string* error);

  bool CreateJob(const NewJob& job, std::string* id, std::string* error) override;
  bool GetJob(const std::string& id, bool with_counts, JobInfo* info) override;
  std::vector<JobInfo> ListJobs() override;
  std::vector<std::string> UnfinishedJobs() override;
  bool Pending(const std::string& id, long after, size_t limit, std::vector<PendingLine>* lines) override;
  long SaveResults(const std::string& id, const std::vector<StoredRow>& rows) override;
  std::vector<service::StoredRow> Results(const std::string& id, long from, size_t limit) override;
  bool SetState(const std::string& id, JobState state) override;
  bool DeleteJob(const std::string& id) override;
  long RemoveFinishedBefore(int64_t before) override;

  // Of `seqs`, those still without a result; false when not asked.
  bool Unfinished(const std::string& id, const std::vector<long>& seqs, std::vector<long>* open);
  // Whether every line of the job went to the broker, and marking it so.
  bool Published(const std::string& id, bool* published);
  bool MarkPublished(const std::string& id);
  // Latest schema version the database holds.
  int SchemaVersion();

 private:
  explicit PgJobStore(PGconn* conn) : conn_(conn) {}
  // Connects again when the connection is broken. Called with mu_ held.
  bool Ready();
  // Runs `sql` with text parameters. Null on failure (connection or
  // statement); the caller owns the result.
  PGresult* Exec(const char* sql, const std::vector<std::string>& params = {});
  bool Command(const char* sql, const std::vector<std::string>& params = {});
  bool Migrate(std::string* error);
  bool Begin();
  bool Commit();
  void Rollback();

  std::mutex mu_;
  PGconn* conn_;
  bool in_transaction_ = false;
};

// One-line text of a libpq error without trailing newlines.
std::string PgError(const PGconn* conn);

}  // namespace ambrelle::queue
