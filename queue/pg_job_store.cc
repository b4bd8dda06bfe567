/*
 * Keeps jobs, their lines and the counts of their results in PostgreSQL through one libpq
 * connection. Open connects and migrates; the calls on jobs then take mu_ and go through Exec,
 * which reconnects when needed and turns a failure into a null result. mu_ is not recursive, so
 * the public calls must not call one another, while Exec, Command, Begin, Commit and Rollback
 * expect it to be held. A write of several statements runs from Begin to Commit, and
 * in_transaction_ keeps Exec from reconnecting in between.
 */
#include "queue/pg_job_store.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <map>

#include "service/sqlite_job_store.h"  // NewJobId

namespace ambrelle::service {
const std::string& Migration001();
}  // namespace ambrelle::service

namespace ambrelle::queue {
namespace {

// The schema's migrations in order; version N is the Nth. A migration is
// never changed once released: a change to the schema is a new one.
const std::string& (*const kMigrations[])() = {&service::Migration001};

// Any fixed number: the lock that makes concurrent starts apply each
// migration once.
constexpr int64_t kMigrationLock = 0x616d6272656c6c65;

// JobOf reads these columns by position, so a change to their order has to be made in both places.
constexpr const char* kJobColumns = "id, state, created, finished, total, done, csv, options";

// Owns a PGresult.
struct Result {
  explicit Result(PGresult* r) : r(r) {}
  ~Result() { PQclear(r); }
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  explicit operator bool() const { return r != nullptr; }
  int rows() const { return PQntuples(r); }
  // libpq gives an empty string for an SQL NULL, so a NULL reads as "" here, as 0 in Int and as
  // false in Bool.
  std::string Text(int row, int col) const { return std::string(PQgetvalue(r, row, col), PQgetlength(r, row, col)); }
  int64_t Int(int row, int col) const { return std::strtoll(PQgetvalue(r, row, col), nullptr, 10); }
  bool Bool(int row, int col) const { return PQgetvalue(r, row, col)[0] == 't'; }
  long Changed() const { return std::strtol(PQcmdTuples(r), nullptr, 10); }
  PGresult* r;
};

JobInfo JobOf(const Result& s, int row) {
  JobInfo info;
  info.id = s.Text(row, 0);
  service::ParseJobState(s.Text(row, 1), &info.state);
  info.created = s.Int(row, 2);
  info.finished = s.Int(row, 3);
  info.total = static_cast<long>(s.Int(row, 4));
  info.done = static_cast<long>(s.Int(row, 5));
  info.csv = s.Bool(row, 6);
  info.options = s.Text(row, 7);
  return info;
}

std::string Now() { return std::to_string(static_cast<int64_t>(std::time(nullptr))); }

// A libpq text array of integers.
std::string IntArray(const std::vector<long>& values) {
  // The values 3, 7 and 12 become {3,7,12}; an empty list becomes {}, which matches no line in =
  // ANY.
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) out += (i > 0 ? "," : "") + std::to_string(values[i]);
  return out + "}";
}

}  // namespace

std::string PgError(const PGconn* conn) {
  std::string text = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text)
    if (c == '\n') c = ' ';
  return text;
}

PgJobStore::~PgJobStore() { PQfinish(conn_); }

std::unique_ptr<PgJobStore> PgJobStore::Open(const std::string& conninfo, std::string* error) {
  PGconn* conn = PQconnectdb(conninfo.c_str());
  if (conn == nullptr || PQstatus(conn) != CONNECTION_OK) {
    *error = "cannot connect to the database: " + PgError(conn);
    // PQconnectdb returns an object even when connecting failed, and it has to be freed. The error
    // text lives in that object, so it is copied first.
    PQfinish(conn);
    return nullptr;
  }
  std::unique_ptr<PgJobStore> store(new PgJobStore(conn));
  if (!store->Migrate(error)) return nullptr;
  return store;
}

bool PgJobStore::Migrate(std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  // The message is read before Rollback, whose own command would replace the connection's error
  // text.
  auto fail = [&](const std::string& what) {
    *error = what + ": " + PgError(conn_);
    Rollback();
    return false;
  };
  if (!Command("SET client_min_messages = warning")) return fail("cannot set up the session");
  // The lock belongs to the transaction, so Commit or Rollback releases it. The version is read
  // only once the lock is held: a second process starting at the same time waits here, then reads
  // the version the first one stored and applies nothing twice.
  if (!Begin() || !Command("SELECT pg_advisory_xact_lock($1)", {std::to_string(kMigrationLock)}))
    return fail("cannot lock the schema");
  if (!Command("CREATE TABLE IF NOT EXISTS ambrelle_schema (version INTEGER PRIMARY KEY, applied BIGINT NOT NULL)"))
    return fail("cannot make the schema table");
  Result v(Exec("SELECT coalesce(max(version), 0) FROM ambrelle_schema"));
  if (!v || v.rows() != 1) return fail("cannot read the schema version");
  const int have = static_cast<int>(v.Int(0, 0));
  const int known = static_cast<int>(std::size(kMigrations));
  if (have > known) {
    Rollback();
    *error = "the database was written by a newer version (schema " + std::to_string(have) + ")";
    return false;
  }
  // With have at 0 and one known migration, this runs kMigrations[0] and stores version 1; with
  // have at 1 it does nothing. Each version is recorded in the transaction that applies it, so a
  // failure leaves the schema as it was.
  for (int version = have + 1; version <= known; ++version) {
    if (!Command(kMigrations[version - 1]().c_str()) ||
        !Command("INSERT INTO ambrelle_schema (version, applied) VALUES ($1, $2)", {std::to_string(version), Now()}))
      return fail("migration " + std::to_string(version) + " failed");
  }
  if (!Commit()) return fail("cannot store the schema");
  return true;
}

// Returns -1 when the database could not be asked. Callers use this to tell a lost database from a
// deleted job, since GetJob returns false for both.
int PgJobStore::SchemaVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  Result v(Exec("SELECT coalesce(max(version), 0) FROM ambrelle_schema"));
  return v && v.rows() == 1 ? static_cast<int>(v.Int(0, 0)) : -1;
}

// PQstatus does not probe the server, it reports what earlier calls found. A dead connection is
// noticed by the statement that fails on it, and the next call resets it here.
bool PgJobStore::Ready() {
  if (PQstatus(conn_) == CONNECTION_OK) return true;
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) return false;
  // The setting belongs to the session, so a new connection needs it again. PQexec is called
  // directly because Exec would come back into Ready.
  Result r(PQexec(conn_, "SET client_min_messages = warning"));
  return PQresultStatus(r.r) == PGRES_COMMAND_OK;
}

PGresult* PgJobStore::Exec(const char* sql, const std::vector<std::string>& params) {
  // Inside a transaction a lost connection fails the statement: a new
  // connection would run the rest of it outside the transaction.
  if (in_transaction_ ? PQstatus(conn_) != CONNECTION_OK : !Ready()) return nullptr;
  std::vector<const char*> values;
  for (const std::string& p : params) values.push_back(p.c_str());
  // PQexec accepts several statements in one string, PQexecParams just one, so an SQL script has
  // to be run without parameters.
  PGresult* r = params.empty() ? PQexec(conn_, sql)
                               : PQexecParams(conn_, sql, static_cast<int>(values.size()), nullptr, values.data(),
                                              nullptr, nullptr, 0);
  ExecStatusType status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    PQclear(r);
    return nullptr;
  }
  return r;
}

bool PgJobStore::Begin() {
  if (!Ready()) return false;
  in_transaction_ = Command("BEGIN");
  return in_transaction_;
}

bool PgJobStore::Commit() {
  // The flag stays set while COMMIT runs, so Exec cannot reconnect for it. On a new connection
  // COMMIT would succeed with a mere warning, and lost work would be reported as stored.
  bool ok = Command("COMMIT");
  in_transaction_ = false;
  return ok;
}

void PgJobStore::Rollback() {
  // When the connection is gone, the server drops the open transaction itself. Clearing the flag
  // lets the next call reconnect.
  if (PQstatus(conn_) == CONNECTION_OK) Command("ROLLBACK");
  in_transaction_ = false;
}

bool PgJobStore::Command(const char* sql, const std::vector<std::string>& params) {
  Result r(Exec(sql, params));
  return static_cast<bool>(r);
}

bool PgJobStore::CreateJob(const NewJob& job, std::string* id, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  *id = service::NewJobId();
  bool ok = Begin() &&
            Command("INSERT INTO jobs (id, state, created, total, csv, options) VALUES ($1, $2, $3, $4, $5, $6)",
                    {*id, service::JobStateName(JobState::kQueued), Now(), std::to_string(job.lines.size()),
                     job.csv ? "true" : "false", job.options});
  // COPY would be faster for huge lists; a multi-row INSERT per thousand
  // lines keeps the statement simple and the round trips few.
  constexpr size_t kChunk = 1000;
  // A job of 2500 lines takes three statements, starting at 0, 1000 and 2000. A full chunk has 1 +
  // 3 * 1000 = 3001 parameters, below PostgreSQL's limit of 65535 for one statement.
  for (size_t start = 0; ok && start < job.lines.size(); start += kChunk) {
    size_t end = std::min(job.lines.size(), start + kChunk);
    std::string sql = "INSERT INTO lines (job, seq, line_no, input) VALUES ";
    std::vector<std::string> params = {*id};
    for (size_t i = start; i < end; ++i) {
      // $1 is the job id, shared by the rows. The first line sees p = 1 and takes $2 to $4, the
      // second sees p = 4 and takes $5 to $7.
      size_t p = params.size();
      sql += (i > start ? ", " : "") + std::string("($1, $") + std::to_string(p + 1) + ", $" + std::to_string(p + 2) +
             ", $" + std::to_string(p + 3) + ")";
      params.push_back(std::to_string(i));
      params.push_back(std::to_string(job.lines[i].line_no));
      params.push_back(job.lines[i].text);
    }
    ok = Command(sql.c_str(), params);
  }
  if (!ok || !Commit()) {
    *error = "the database refused the job: " + PgError(conn_);
    Rollback();
    return false;
  }
  return true;
}

bool PgJobStore::GetJob(const std::string& id, bool with_counts, JobInfo* info) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = $1";
  Result s(Exec(sql.c_str(), {id}));
  if (!s || s.rows() != 1) return false;
  *info = JobOf(s, 0);
  if (with_counts) {
    Result c(Exec("SELECT result, reason, n FROM counts WHERE job = $1 ORDER BY result, reason", {id}));
    if (!c) return false;
    for (int i = 0; i < c.rows(); ++i)
      info->counts.push_back(service::ResultCount{c.Text(i, 0), c.Text(i, 1), static_cast<long>(c.Int(i, 2))});
  }
  return true;
}

std::vector<JobInfo> PgJobStore::ListJobs() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobInfo> jobs;
  std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs ORDER BY created DESC, id";
  Result s(Exec(sql.c_str()));
  for (int i = 0; s && i < s.rows(); ++i) jobs.push_back(JobOf(s, i));
  return jobs;
}

std::vector<std::string> PgJobStore::UnfinishedJobs() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  Result s(Exec("SELECT id FROM jobs WHERE state IN ('queued', 'running') ORDER BY created, id"));
  for (int i = 0; s && i < s.rows(); ++i) ids.push_back(s.Text(i, 0));
  return ids;
}

// `after` is exclusive, so -1 starts at seq 0. Going on from the last seq instead of an offset
// means that lines finished in between do not shift the next page.
bool PgJobStore::Pending(const std::string& id, long after, size_t limit, std::vector<PendingLine>* lines) {
  std::lock_guard<std::mutex> lock(mu_);
  lines->clear();
  Result s(Exec("SELECT seq, line_no, input FROM lines WHERE job = $1 AND seq > $2 AND NOT done ORDER BY seq LIMIT $3",
                {id, std::to_string(after), std::to_string(limit)}));
  if (!s) return false;
  for (int i = 0; i < s.rows(); ++i)
    lines->push_back(PendingLine{static_cast<long>(s.Int(i, 0)), service::JobLine{static_cast<int>(s.Int(i, 1)), s.Text(i, 2)}});
  return true;
}


// `open` comes back in ascending order, which the worker's binary search relies on. A seq the job
// does not have is left out just like a finished one.
bool PgJobStore::Unfinished(const std::string& id, const std::vector<long>& seqs, std::vector<long>* open) {
  std::lock_guard<std::mutex> lock(mu_);
  open->clear();
  Result s(Exec("SELECT seq FROM lines WHERE job = $1 AND seq = ANY($2::bigint[]) AND NOT done ORDER BY seq",
                {id, IntArray(seqs)}));
  if (!s) return false;
  for (int i = 0; i < s.rows(); ++i) open->push_back(static_cast<long>(s.Int(i, 0)));
  return true;
}

// Returns how many lines were newly stored, or -1 when the transaction failed. 0 is no failure:
// the lines were done already or their job is gone, and the worker can acknowledge the batch.
long PgJobStore::SaveResults(const std::string& id, const std::vector<StoredRow>& given) {
  if (given.empty()) return 0;
  std::vector<const StoredRow*> rows;
  for (const StoredRow& r : given) rows.push_back(&r);
  std::sort(rows.begin(), rows.end(), [](const StoredRow* a, const StoredRow* b) { return a->seq < b->seq; });
  std::lock_guard<std::mutex> lock(mu_);
  bool ok = Begin();
  long written = 0;
  std::map<std::pair<std::string, std::string>, long> counts;
  for (size_t i = 0; ok && i < rows.size(); ++i) {
    const StoredRow& r = *rows[i];
    Result u(Exec("UPDATE lines SET done = true, address = $3, state = $4, result = $5, result_text = $6, "
                  "comment = $7, reason = $8, log = $9, catch_all = $10, reply_code = $11, enhanced_code = $12, "
                  "exchanger = $13 WHERE job = $1 AND seq = $2 AND NOT done",
                  {id, std::to_string(r.seq), r.row.address, std::to_string(r.row.state), std::to_string(r.row.result),
                   r.row.result_text, r.row.comment, r.row.reason, r.row.log, r.row.catch_all ? "true" : "false",
                   std::to_string(r.row.reply_code), r.row.enhanced_code, r.row.exchanger}));
    ok = static_cast<bool>(u);
    // Say rows 7, 3 and 5 are given and 5 already holds a result: the updates run as 3, 5, 7 and
    // change 1, 0 and 1 rows, so written is 2 and row 5 adds nothing to the counts. A seq given
    // twice counts once for the same reason.
    if (ok && u.Changed() == 1) {
      ++written;
      ++counts[{ResultKey(r.row.result), r.row.reason}];
    }
  }
  // The map is walked in key order, so two batches of one job lock the counts rows they share in
  // the same order and do not deadlock on them.
  for (auto it = counts.begin(); ok && it != counts.end(); ++it)
    ok = Command("INSERT INTO counts (job, result, reason, n) VALUES ($1, $2, $3, $4) "
                 "ON CONFLICT (job, result, reason) DO UPDATE SET n = counts.n + EXCLUDED.n",
                 {id, it->first.first, it->first.second, std::to_string(it->second)});
  if (ok && written > 0) ok = Command("UPDATE jobs SET done = done + $2 WHERE id = $1", {id, std::to_string(written)});
  if (!ok || !Commit()) {
    Rollback();
    return -1;
  }
  return written;
}

// `from` is inclusive, unlike `after` in Pending, so the next page starts at the last seq plus
// one. Lines not done yet are skipped, and a failed query gives an empty list.
std::vector<StoredRow> PgJobStore::Results(const std::string& id, long from, size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredRow> rows;
  Result s(Exec("SELECT seq, line_no, address, state, result, result_text, comment, reason, log, catch_all, "
                "reply_code, enhanced_code, exchanger FROM lines "
                "WHERE job = $1 AND seq >= $2 AND done ORDER BY seq LIMIT $3",
                {id, std::to_string(from), std::to_string(limit)}));
  for (int i = 0; s && i < s.rows(); ++i) {
    StoredRow r;
    r.seq = static_cast<long>(s.Int(i, 0));
    r.row.line_no = static_cast<int>(s.Int(i, 1));
    r.row.address = s.Text(i, 2);
    r.row.state = static_cast<int>(s.Int(i, 3));
    r.row.result = static_cast<int>(s.Int(i, 4));
    r.row.result_text = s.Text(i, 5);
    r.row.comment = s.Text(i, 6);
    r.row.reason = s.Text(i, 7);
    r.row.log = s.Text(i, 8);
    r.row.catch_all = s.Bool(i, 9);
    r.row.reply_code = static_cast<int>(s.Int(i, 10));
    r.row.enhanced_code = s.Text(i, 11);
    r.row.exchanger = s.Text(i, 12);
    rows.push_back(std::move(r));
  }
  return rows;
}

// A final state sticks, because the WHERE clause skips jobs that are done or cancelled. If a job
// is cancelled just before the runner marks it done, the second update changes no row and this
// returns false, as it does for an unknown id or a failed query.
bool PgJobStore::SetState(const std::string& id, JobState state) {
  std::lock_guard<std::mutex> lock(mu_);
  Result r(Exec("UPDATE jobs SET state = $2, finished = $3 WHERE id = $1 AND state NOT IN ('done', 'cancelled')",
                {id, service::JobStateName(state), service::IsFinal(state) ? Now() : "0"}));
  return r && r.Changed() == 1;
}

bool PgJobStore::DeleteJob(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  Result r(Exec("DELETE FROM jobs WHERE id = $1", {id}));  // lines and counts go with it
  return r && r.Changed() == 1;
}

// A job finished exactly at `before` stays. A failed statement returns 0 too.
long PgJobStore::RemoveFinishedBefore(int64_t before) {
  std::lock_guard<std::mutex> lock(mu_);
  Result r(Exec("DELETE FROM jobs WHERE state IN ('done', 'cancelled') AND finished < $1", {std::to_string(before)}));
  return r ? r.Changed() : 0;
}

// When this returns false, `published` keeps the value it had.
bool PgJobStore::Published(const std::string& id, bool* published) {
  std::lock_guard<std::mutex> lock(mu_);
  Result r(Exec("SELECT published FROM jobs WHERE id = $1", {id}));
  if (!r || r.rows() != 1) return false;
  *published = r.Bool(0, 0);
  return true;
}

bool PgJobStore::MarkPublished(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return Command("UPDATE jobs SET published = true WHERE id = $1", {id});
}

}  // namespace ambrelle::queue
