/*
 * Keeps jobs, their input lines and their results in three tables, through one connection that the
 * methods share under `mu_`. A job and its lines are written in one transaction; lines without a
 * result are then handed out in pages, and saving a result marks its line done and adds it to the
 * totals. That step from done = 0 to done = 1 happens once per line, and both the `counts` table
 * and the job's own `done` number rest on it. Each statement is a local declared after the lock,
 * so it is finalized before the lock is released.
 */
#include "service/sqlite_job_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace ambrelle::service {
namespace {

// The schema, version 1. `lines` holds every input line and, once known,
// its result; `counts` keeps the per-result totals beside them in the same
// transactions, so a progress request never scans a job's rows.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  id TEXT PRIMARY KEY,
  state TEXT NOT NULL,
  created INTEGER NOT NULL,
  finished INTEGER NOT NULL DEFAULT 0,
  total INTEGER NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  csv INTEGER NOT NULL,
  options TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS lines (
  job TEXT NOT NULL,
  seq INTEGER NOT NULL,
  line_no INTEGER NOT NULL,
  input TEXT NOT NULL,
  done INTEGER NOT NULL DEFAULT 0,
  address TEXT,
  state INTEGER,
  result INTEGER,
  result_text TEXT,
  comment TEXT,
  reason TEXT,
  log TEXT,
  catch_all INTEGER,
  reply_code INTEGER,
  enhanced_code TEXT,
  exchanger TEXT,
  PRIMARY KEY (job, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS counts (
  job TEXT NOT NULL,
  result TEXT NOT NULL,
  reason TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY (job, result, reason)
) WITHOUT ROWID;
)sql";

constexpr int kSchemaVersion = 1;

// A prepared statement that is finalized when it goes out of scope.
class Statement {
 public:
  // When preparing fails, `stmt_` stays null and ok() is false. Finalizing null does nothing, so
  // the destructor needs no check.
  Statement(sqlite3* db, const char* sql) { ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK; }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same handle a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return ok_; }
  // Parameters count from 1, while the columns read by Int and Text count from 0. SQLITE_TRANSIENT
  // makes SQLite copy the bytes, so a caller may pass a temporary string. An empty string is bound
  // as empty text, not as NULL, which the NOT NULL columns need.
  void Bind(int i, const std::string& text) { sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT); }
  void Bind(int i, int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return sqlite3_step(stmt_); }
  // For statements that return no rows: a SQLITE_ROW would count as failure here.
  bool Run() { return Step() == SQLITE_DONE; }
  // Needed between two runs of one statement: SQLite refuses to bind to a statement that has been
  // stepped and not reset.
  void Reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int64_t Int(int col) { return sqlite3_column_int64(stmt_, col); }
  // NULL becomes an empty string. The text is fetched before its size, because the size refers to
  // the form the value was last converted to.
  std::string Text(int col) {
    const unsigned char* t = sqlite3_column_text(stmt_, col);
    return t == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(stmt_, col));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Reads columns by position, so the indexes must follow the order of `kJobColumns`. A state name
// that ParseJobState does not know leaves `info.state` at its initial value.
JobInfo JobOf(Statement& s) {
  JobInfo info;
  info.id = s.Text(0);
  ParseJobState(s.Text(1), &info.state);
  info.created = s.Int(2);
  info.finished = s.Int(3);
  info.total = static_cast<long>(s.Int(4));
  info.done = static_cast<long>(s.Int(5));
  info.csv = s.Int(6) != 0;
  info.options = s.Text(7);
  return info;
}

constexpr const char* kJobColumns = "id, state, created, finished, total, done, csv, options";

}  // namespace

// These names are what the `state` column holds, and several queries here spell them out as
// literals. Renaming one would cut off the rows already stored and those queries.
const char* JobStateName(JobState state) {
  switch (state) {
    case JobState::kQueued: return "queued";
    case JobState::kRunning: return "running";
    case JobState::kDone: return "done";
    case JobState::kCancelled: return "cancelled";
  }
  return "queued";
}

// Goes through JobStateName, so the two directions cannot drift apart. `*state` is written only on
// a match.
bool ParseJobState(const std::string& name, JobState* state) {
  for (JobState s : {JobState::kQueued, JobState::kRunning, JobState::kDone, JobState::kCancelled}) {
    if (name == JobStateName(s)) {
      *state = s;
      return true;
    }
  }
  return false;
}

std::string NewJobId() {
  unsigned char bytes[8];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal; only a positive
  // count moves `got` forward, and the next call asks for the rest.
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    // High half first: the byte 0xa7 gives "a7", so 8 bytes make 16 digits.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

SqliteJobStore::~SqliteJobStore() { sqlite3_close(db_); }

std::unique_ptr<SqliteJobStore> SqliteJobStore::Open(const std::string& path, std::string* error) {
  // Created here with 0600 first: SQLite would make it with the umask.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return nullptr;
  }
  close(fd);
  sqlite3* db = nullptr;
  // No SQLITE_OPEN_CREATE, since the file exists by now. A failed open can still leave a handle,
  // which carries the message and has to be closed.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) != SQLITE_OK) {
    *error = "cannot open " + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return nullptr;
  }
  // From here the store owns `db`, and each early return closes it. The messages below are built
  // before that happens.
  std::unique_ptr<SqliteJobStore> store(new SqliteJobStore(db));
  // Another process holding the database lock is waited for up to 5 seconds before a statement
  // fails as busy.
  sqlite3_busy_timeout(db, 5000);
  int version = -1;
  {
    // A new, empty file reports version 0 and passes both checks below. A file that is not a
    // database fails at this first read, so `version` stays -1.
    Statement s(db, "PRAGMA user_version");
    if (s.ok() && s.Step() == SQLITE_ROW) version = static_cast<int>(s.Int(0));
  }
  if (version < 0) {
    *error = path + " is not a job database: " + sqlite3_errmsg(db);
    return nullptr;
  }
  if (version > kSchemaVersion) {
    *error = path + " was written by a newer version (schema " + std::to_string(version) + ")";
    return nullptr;
  }
  if (!store->Exec("PRAGMA journal_mode=WAL") || !store->Exec("PRAGMA synchronous=NORMAL") ||
      !store->Exec(kSchema) || !store->Exec("PRAGMA user_version=1")) {
    *error = path + " is not a job database: " + sqlite3_errmsg(db);
    return nullptr;
  }
  return store;
}

bool SqliteJobStore::Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

bool SqliteJobStore::CreateJob(const NewJob& job, std::string* id, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  *id = NewJobId();
  // IMMEDIATE takes the write lock at once, so a wait for another writer happens here and not
  // halfway through the inserts.
  if (!Exec("BEGIN IMMEDIATE")) {
    *error = sqlite3_errmsg(db_);
    return false;
  }
  bool ok;
  {
    Statement insert_job(db_, "INSERT INTO jobs (id, state, created, total, csv, options) VALUES (?, ?, ?, ?, ?, ?)");
    ok = insert_job.ok();
    if (ok) {
      insert_job.Bind(1, *id);
      insert_job.Bind(2, std::string(JobStateName(JobState::kQueued)));
      insert_job.Bind(3, Now());
      insert_job.Bind(4, static_cast<int64_t>(job.lines.size()));
      insert_job.Bind(5, static_cast<int64_t>(job.csv ? 1 : 0));
      insert_job.Bind(6, job.options);
      ok = insert_job.Run();
    }
    Statement insert_line(db_, "INSERT INTO lines (job, seq, line_no, input) VALUES (?, ?, ?, ?)");
    ok = ok && insert_line.ok();
    // `seq` is the index in `job.lines`, counted from 0, and is the key for paging and saving;
    // `line_no` is only carried along. An empty job is stored with total 0.
    for (size_t i = 0; ok && i < job.lines.size(); ++i) {
      insert_line.Bind(1, *id);
      insert_line.Bind(2, static_cast<int64_t>(i));
      insert_line.Bind(3, static_cast<int64_t>(job.lines[i].line_no));
      insert_line.Bind(4, job.lines[i].text);
      ok = insert_line.Run();
      insert_line.Reset();
    }
  }
  if (!ok) {
    *error = sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return false;
  }
  if (!Exec("COMMIT")) {
    *error = sqlite3_errmsg(db_);
    Exec("ROLLBACK");
    return false;
  }
  return true;
}

bool SqliteJobStore::GetJob(const std::string& id, bool with_counts, JobInfo* info) {
  // Held across both queries, so no SaveResults on this store can slip in between and make the
  // counts disagree with `done`.
  std::lock_guard<std::mutex> lock(mu_);
  std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs WHERE id = ?";
  Statement s(db_, sql.c_str());
  if (!s.ok()) return false;
  s.Bind(1, id);
  if (s.Step() != SQLITE_ROW) return false;
  *info = JobOf(s);
  if (with_counts) {
    Statement c(db_, "SELECT result, reason, n FROM counts WHERE job = ? ORDER BY result, reason");
    if (!c.ok()) return false;
    c.Bind(1, id);
    while (c.Step() == SQLITE_ROW) info->counts.push_back(ResultCount{c.Text(0), c.Text(1), static_cast<long>(c.Int(2))});
  }
  return true;
}

std::vector<JobInfo> SqliteJobStore::ListJobs() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<JobInfo> jobs;
  // `created` has whole seconds, so jobs of the same second are ordered by id to keep the list
  // stable.
  std::string sql = std::string("SELECT ") + kJobColumns + " FROM jobs ORDER BY created DESC, id";
  Statement s(db_, sql.c_str());
  while (s.ok() && s.Step() == SQLITE_ROW) jobs.push_back(JobOf(s));
  return jobs;
}

std::vector<std::string> SqliteJobStore::UnfinishedJobs() {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> ids;
  // Oldest first, the reverse of ListJobs.
  Statement s(db_, "SELECT id FROM jobs WHERE state IN ('queued', 'running') ORDER BY created, id");
  while (s.ok() && s.Step() == SQLITE_ROW) ids.push_back(s.Text(0));
  return ids;
}

// `after` is exclusive, so -1 starts at the first line. With a limit of 2 on a fresh job, -1 gives
// seq 0 and 1, and passing 1 next gives 2 and 3. An empty list with true means nothing is left;
// false means the read failed, perhaps after some lines were added.
bool SqliteJobStore::Pending(const std::string& id, long after, size_t limit, std::vector<PendingLine>* lines) {
  std::lock_guard<std::mutex> lock(mu_);
  lines->clear();
  Statement s(db_, "SELECT seq, line_no, input FROM lines WHERE job = ? AND seq > ? AND done = 0 ORDER BY seq LIMIT ?");
  if (!s.ok()) return false;
  s.Bind(1, id);
  s.Bind(2, static_cast<int64_t>(after));
  s.Bind(3, static_cast<int64_t>(limit));
  int step;
  while ((step = s.Step()) == SQLITE_ROW)
    lines->push_back(PendingLine{static_cast<long>(s.Int(0)), JobLine{static_cast<int>(s.Int(1)), s.Text(2)}});
  return step == SQLITE_DONE;
}

// Returns how many lines went from open to done, or -1 with nothing stored. Saving a row twice is
// harmless to the totals: for seq 4, 5, 5 the second 5 matches no open line, so 2 is returned and
// the job's `done` grows by 2.
long SqliteJobStore::SaveResults(const std::string& id, const std::vector<StoredRow>& rows) {
  std::lock_guard<std::mutex> lock(mu_);
  if (rows.empty()) return 0;
  if (!Exec("BEGIN IMMEDIATE")) return -1;
  long written = 0;
  bool ok;
  {
    Statement update(db_,
                     "UPDATE lines SET done = 1, address = ?, state = ?, result = ?, result_text = ?, comment = ?, "
                     "reason = ?, log = ?, catch_all = ?, reply_code = ?, enhanced_code = ?, exchanger = ? "
                     "WHERE job = ? AND seq = ? AND done = 0");
    Statement count(db_,
                    "INSERT INTO counts (job, result, reason, n) VALUES (?, ?, ?, 1) "
                    "ON CONFLICT (job, result, reason) DO UPDATE SET n = n + 1");
    ok = update.ok() && count.ok();
    for (size_t i = 0; ok && i < rows.size(); ++i) {
      const StoredRow& r = rows[i];
      update.Bind(1, r.row.address);
      update.Bind(2, static_cast<int64_t>(r.row.state));
      update.Bind(3, static_cast<int64_t>(r.row.result));
      update.Bind(4, r.row.result_text);
      update.Bind(5, r.row.comment);
      update.Bind(6, r.row.reason);
      update.Bind(7, r.row.log);
      update.Bind(8, static_cast<int64_t>(r.row.catch_all ? 1 : 0));
      update.Bind(9, static_cast<int64_t>(r.row.reply_code));
      update.Bind(10, r.row.enhanced_code);
      update.Bind(11, r.row.exchanger);
      update.Bind(12, id);
      update.Bind(13, static_cast<int64_t>(r.seq));
      ok = update.Run();
      // Has to be read before `count` runs, which would replace the number with its own.
      bool changed = sqlite3_changes(db_) == 1;
      update.Reset();
      // A row already done, or one the job does not have, is skipped without an error. After a
      // failure the loop condition ends the loop.
      if (!ok || !changed) continue;
      ++written;
      count.Bind(1, id);
      count.Bind(2, std::string(ResultKey(r.row.result)));
      count.Bind(3, r.row.reason);
      ok = count.Run();
      count.Reset();
    }
    if (ok && written > 0) {
      Statement done(db_, "UPDATE jobs SET done = done + ? WHERE id = ?");
      ok = done.ok();
      if (ok) {
        done.Bind(1, static_cast<int64_t>(written));
        done.Bind(2, id);
        ok = done.Run();
      }
    }
  }
  if (!ok || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return -1;
  }
  return written;
}

// Unlike `after` in Pending, `from` is inclusive: the next page starts at the last seq plus 1.
// `line_no` comes from the row CreateJob wrote, as SaveResults does not touch it.
std::vector<StoredRow> SqliteJobStore::Results(const std::string& id, long from, size_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<StoredRow> rows;
  Statement s(db_,
              "SELECT seq, line_no, address, state, result, result_text, comment, reason, log, catch_all, reply_code, "
              "enhanced_code, exchanger FROM lines "
              "WHERE job = ? AND seq >= ? AND done = 1 ORDER BY seq LIMIT ?");
  if (!s.ok()) return rows;
  s.Bind(1, id);
  s.Bind(2, static_cast<int64_t>(from));
  s.Bind(3, static_cast<int64_t>(limit));
  while (s.Step() == SQLITE_ROW) {
    StoredRow r;
    r.seq = static_cast<long>(s.Int(0));
    r.row.line_no = static_cast<int>(s.Int(1));
    r.row.address = s.Text(2);
    r.row.state = static_cast<int>(s.Int(3));
    r.row.result = static_cast<int>(s.Int(4));
    r.row.result_text = s.Text(5);
    r.row.comment = s.Text(6);
    r.row.reason = s.Text(7);
    r.row.log = s.Text(8);
    r.row.catch_all = s.Int(9) != 0;
    r.row.reply_code = static_cast<int>(s.Int(10));
    r.row.enhanced_code = s.Text(11);
    r.row.exchanger = s.Text(12);
    rows.push_back(std::move(r));
  }
  return rows;
}

// A final state sticks: the WHERE clause matches no row for a job that is done or cancelled, and
// the result is false, as for an unknown id. `finished` stays 0 until the job gets a final state.
bool SqliteJobStore::SetState(const std::string& id, JobState state) {
  std::lock_guard<std::mutex> lock(mu_);
  Statement s(db_, "UPDATE jobs SET state = ?, finished = ? WHERE id = ? AND state NOT IN ('done', 'cancelled')");
  if (!s.ok()) return false;
  s.Bind(1, std::string(JobStateName(state)));
  s.Bind(2, IsFinal(state) ? Now() : 0);
  s.Bind(3, id);
  return s.Run() && sqlite3_changes(db_) == 1;
}

bool SqliteJobStore::DeleteJob(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!Exec("BEGIN IMMEDIATE")) return false;
  bool found = false;
  bool ok = true;
  // The job's own row goes last because `found` keeps the count of the last statement only. A job
  // without lines is still reported as found.
  for (const char* sql : {"DELETE FROM lines WHERE job = ?", "DELETE FROM counts WHERE job = ?", "DELETE FROM jobs WHERE id = ?"}) {
    Statement s(db_, sql);
    ok = ok && s.ok();
    if (!ok) break;
    s.Bind(1, id);
    ok = s.Run();
    found = sqlite3_changes(db_) > 0;  // the last statement: the job itself
  }
  if (!ok || !Exec("COMMIT")) {
    Exec("ROLLBACK");
    return false;
  }
  return found;
}

// The bound is strict: with `before` 1000 a job finished at 999 goes and one finished at 1000
// stays.
long SqliteJobStore::RemoveFinishedBefore(int64_t before) {
  std::vector<std::string> old;
  {
    // Released before the loop below, since DeleteJob locks `mu_` itself and a std::mutex cannot
    // be taken twice by one thread. Each job is then deleted in its own transaction, and one that
    // has vanished meanwhile is not counted.
    std::lock_guard<std::mutex> lock(mu_);
    Statement s(db_, "SELECT id FROM jobs WHERE state IN ('done', 'cancelled') AND finished < ?");
    if (!s.ok()) return 0;
    s.Bind(1, before);
    while (s.Step() == SQLITE_ROW) old.push_back(s.Text(0));
  }
  long removed = 0;
  for (const std::string& id : old) removed += DeleteJob(id) ? 1 : 0;
  return removed;
}

}  // namespace ambrelle::service
