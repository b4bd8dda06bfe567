#include "cli/run.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "cli/input.h"
#include "cli/open_files.h"
#include "cli/preflight.h"
#include "cli/progress.h"
#include "cli/repeats.h"
#include "cli/resume.h"
#include "cli/row_quality.h"
#include "cli/signals.h"
#include "cli/texts.h"
#include "orblib/control.h"
#include "orblib/email.h"
#include "orblib/settings.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "sched/check_scheduler.h"
#include "sched/ordered_rows.h"
#include "sched/row_journal.h"
#include "orblib/email_verify.h"
#include "orblib/extensions.h"

namespace ambrelle {

namespace {

using Clock = std::chrono::steady_clock;

// Lines from the sources on a thread of their own, so that a slow pipe or a
// terminal never holds up the polling of running checks. The thread shares
// ownership of the reader and the queue: a thread still blocked on a
// terminal when the run ends is left behind safely and ends with the process.
class LineFeeder {
 public:
  LineFeeder(std::vector<std::string> paths, size_t capacity, size_t max_line)
      : s_(std::make_shared<State>(std::move(paths), capacity, max_line)) {}
  ~LineFeeder() {
    {
      platform::MutexLock lock(&s_->mu);
      s_->stop = true;
    }
    s_->space.notify_all();
    if (thread_.joinable()) {
      bool finished;
      {
        platform::MutexLock lock(&s_->mu);
        finished = s_->finished;
      }
      if (finished) thread_.join();
      else thread_.detach();
    }
  }

  InputReader* reader() { return &s_->reader; }

  void Start() {
    // Signals go to the main thread only.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::shared_ptr<State> state = s_;
    thread_ = std::thread([state] { Loop(state.get()); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  // Takes up to `max` lines that are ready now. Returns false once the input
  // is over and everything was taken.
  bool Take(size_t max, std::vector<InputLine>* out) {
    platform::MutexLock lock(&s_->mu);
    while (max-- > 0 && !s_->queue.empty()) {
      s_->queued_bytes -= s_->queue.front().text.size();
      out->push_back(std::move(s_->queue.front()));
      s_->queue.pop_front();
    }
    s_->space.notify_one();
    return !(s_->finished && s_->queue.empty());
  }
  std::string Error() {
    platform::MutexLock lock(&s_->mu);
    return s_->error;
  }

 private:
  struct State {
    State(std::vector<std::string> paths, size_t cap, size_t max_line)
        : reader(std::move(paths), max_line), capacity(cap) {}
    InputReader reader;
    size_t capacity;
    platform::Mutex mu;
    std::condition_variable_any space;
    std::deque<InputLine> queue GUARDED_BY(mu);
    size_t queued_bytes GUARDED_BY(mu) = 0;  // of the lines in the queue
    bool finished GUARDED_BY(mu) = false;
    bool stop GUARDED_BY(mu) = false;
    std::string error GUARDED_BY(mu);
  };

  // Lines read ahead are bounded in number and in bytes: long lines (up to
  // the line limit each) must not add up to more memory than the run needs.
  static constexpr size_t kQueueBytes = 32u << 20;

  static void Loop(State* s) {
    try {
      for (;;) {
        InputLine line;
        std::string error;
        bool got = s->reader.Next(&line, &error);
        platform::MutexLock lock(&s->mu);
        if (!got) {
          s->error = error;
          s->finished = true;
          return;
        }
        s->mu.Wait(s->space, [s]() REQUIRES(s->mu) {
          return s->stop || (s->queue.size() < s->capacity && (s->queue.empty() || s->queued_bytes < kQueueBytes));
        });
        if (s->stop) {
          s->finished = true;
          return;
        }
        s->queued_bytes += line.text.size();
        s->queue.push_back(std::move(line));
      }
    } catch (const std::bad_alloc&) {
      platform::MutexLock lock(&s->mu);
      s->error = Text(kTxtErrOutOfMemory);
      s->finished = true;
    }
  }

  std::shared_ptr<State> s_;
  std::thread thread_;
};

std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// An exchanger that refused a session for being busy (421, or "too many
// connections" in any words around it) is paused for kBusyPause, and the
// record asked again, up to kBusyAttempts times in all.
constexpr std::chrono::milliseconds kBusyPause{30000};
constexpr int kBusyAttempts = 3;

bool ExchangerBusy(CEmailVerify* verify) {
  if (verify->record.result.load() != Unknown) return false;
  std::string comment = Lower(verify->GetCommentString());
  return comment.find("\"421") != std::string::npos || comment.find("too many connections") != std::string::npos;
}

// The row of a record. Reading the result text of a Complete record also
// lets the library free the finished engine. The log is converted only when
// it is shown: it is most of a row's bytes.
ResultRow RowOf(const InputLine& line, CEmailVerify* verify, bool with_log) {
  ResultRow row;
  row.line_no = line.line_no;
  CM_email* r = &verify->record;
  row.state = r->state.load();
  row.result = r->result.load();
  row.address = r->email != nullptr ? r->email : line.text;
  if (row.state == Complete) {
    OrbVerdict verdict;
    if (GetEmailVerdict(r, &verdict) == 1) {
      row.reason = GetVerdictReasonName(verdict.reason);
      row.catch_all = verdict.catch_all != 0;
      row.reply_code = verdict.reply_code;
      row.enhanced_code = verdict.enhanced_code;
      row.exchanger = verdict.exchanger;
    }
    row.result_text = FromLibrary(verify->GetResultString());
    row.comment = FromLibrary(verify->GetCommentString());
  }
  if (with_log) row.log = FromLibrary(r->log.load());
  return row;
}

// A temporary answer: greylisting, or any other 4xx reply at RCPT or at the
// start of the session.
bool IsTemporary(const OrbVerdict& v) {
  const std::string reason = GetVerdictReasonName(v.reason);
  return (reason == "greylisted" || reason == "temporary_failure") && v.reply_code >= 400 &&
         v.reply_code < 500;
}

// The address of a line as a record would parse it (for the resume check).
std::string ParsedAddress(const InputLine& line, bool csv) {
  if (line.too_long) return line.text;  // its row shows the line's first bytes
  CM_email r(line.text.c_str(), csv ? 1 : 0, line.line_no);
  return r.email != nullptr ? r.email : line.text;
}

// How an address reads back from a JSON line (bytes that are not UTF-8 are
// replaced when written).
std::string AsJsonText(const std::string& text) {
  nlohmann::json j = text;
  return nlohmann::json::parse(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace))
      .get<std::string>();
}

// A command line as a shell reads it back: every word that needs it in
// single quotes.
std::string ShellWords(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out += ' ';
    bool plain = !w.empty();
    for (char c : w)
      if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("@%+=:,./_-", c) != nullptr)) plain = false;
    if (plain) {
      out += w;
      continue;
    }
    out += '\'';
    for (char c : w) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

}  // namespace

std::string ResumeCommand(const std::vector<std::string>& argv) {
  std::vector<std::string> words = argv;
  bool has_resume = false;
  for (const std::string& w : words) has_resume |= w == "--resume";
  if (!has_resume) {
    auto verb = std::find(words.begin(), words.end(), "verify");
    words.insert(verb == words.end() ? words.end() : verb + 1, "--resume");
  }
  if (!words.empty()) words[0] = "ambrelle";
  return ShellWords(words);
}

bool PassedOver(const InputLine& line) {
  size_t i = line.text.find_first_not_of(" \t\r\f\v");
  return i == std::string::npos || line.text[i] == '#';
}

bool IsCsvHeader(const InputLine& line, bool csv, bool header_given) {
  if (!csv || line.line_no != 1) return false;
  return header_given || line.text.find('@') == std::string::npos;
}

namespace {

class Run {
 public:
  explicit Run(const RunOptions& o)
      : o_(o), formatter_(o.format, o.with_log), threads_(o.threads) {}

  int Execute();
  // After a failed allocation: stops every check and writes the rows that
  // are finished. Returns false when even that failed.
  bool Abandon();

 private:
  bool OpenOutput();
  bool OpenJournal();
  bool SkipDone(InputReader* reader);
  bool Counts(const InputLine& line) const {
    return !PassedOver(line) && !IsCsvHeader(line, o_.csv, o_.header);
  }
  void Admit(InputLine line);
  void OnFinished(const sched::Finished& f);
  // The scheduler's retry hook: a delay for a temporary answer with a retry
  // left (its log is kept for the row), else -1 ms.
  std::chrono::milliseconds RetryDelay(const sched::Finished& f);
  void Put(uint64_t ordinal, const std::string& key, const ResultRow& row);
  bool Flush();
  void Summary(bool interrupted) const;
  void Warn(const std::string& text);
  void CheckSetupOnce();
  void LookForHeloFallback(const char* log);

  const RunOptions& o_;
  RowFormatter formatter_;
  int threads_;  // checks at once: o_.threads, or fewer when the open files allow fewer
  int out_fd_ = 1;
  bool out_is_file_ = false;
  ResumeScan scan_;
  sched::RowJournal journal_;
  std::unique_ptr<sched::OrderedRows> rows_;
  std::unique_ptr<sched::CheckScheduler> scheduler_;
  // Logs of the earlier attempts of records waiting for, or in, a retry.
  std::unordered_map<uint64_t, std::string> earlier_logs_;
  // The input line of each record in the scheduler, by ordinal.
  std::unordered_map<uint64_t, InputLine> lines_;
  uint64_t next_ordinal_ = 0;
  uint64_t from_journal_ = 0;  // rows of an earlier run taken from its journal
  Progress progress_;
  Clock::time_point started_ = Clock::now();
  bool write_failed_ = false;
  std::string batch_;
  std::map<uint64_t, ResultRow> held_rows_;  // with on_row only
  Preflight preflight_;
  // The results of the last 100,000 addresses finished, for their repeats.
  RepeatedAddresses repeats_{100000};
  std::map<std::string, uint64_t> reasons_;  // rows per reason, for the summary
  uint64_t checked_ = 0;          // rows of checks (not of bad syntax)
  uint64_t checked_unknown_ = 0;  // of those, Unknown
  int helo_looked_ = 0;           // logs looked at for the greeting's fallback
  bool helo_warned_ = false;
  bool preflight_done_ = false;
  uint64_t next_on_row_ = 0;
};

bool Run::OpenOutput() {
  if (o_.output_path.empty()) return true;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (o_.resume ? 0 : O_TRUNC);
  int fd = open(o_.output_path.c_str(), flags, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtErrCannotOpen, {o_.output_path, std::strerror(errno)}).c_str());
    return false;
  }
  if (o_.resume) {
    // Cut a torn last row (or a torn header) before appending.
    if (ftruncate(fd, scan_.keep_bytes) != 0 || lseek(fd, 0, SEEK_END) < 0) {
      std::fprintf(stderr, "ambrelle: %s\n",
                   Format(kTxtErrCannotWrite, {o_.output_path, std::strerror(errno)}).c_str());
      close(fd);
      return false;
    }
  }
  out_fd_ = fd;
  out_is_file_ = true;
  return true;
}

// The journal beside the result file (every row, the moment it is known),
// or an unnamed spill file for standard output (the rows that wait for an
// earlier one).
bool Run::OpenJournal() {
  std::string error;
  uint64_t first = static_cast<uint64_t>(scan_.rows);
  if (!out_is_file_) {
    const char* tmp = std::getenv("TMPDIR");
    if (!journal_.OpenAnonymous(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp", &error)) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrCannotWrite, {"TMPDIR", error}).c_str());
      return false;
    }
    rows_ = std::make_unique<sched::OrderedRows>(&journal_, first, false);
    return true;
  }
  rows_ = std::make_unique<sched::OrderedRows>(&journal_, first, true);
  std::string path = JournalPath(o_.output_path);
  sched::OrderedRows* rows = rows_.get();
  bool ok = journal_.Open(path, o_.resume,
                          [rows, this](uint64_t ordinal, const std::string& key, uint64_t offset, uint32_t size) {
                            if (ordinal >= rows->front()) {
                              rows->Known(ordinal, sched::Fnv1a(key), offset, size);
                              ++from_journal_;
                            }
                          },
                          &error);
  if (!ok) {
    std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrCannotWrite, {path, error}).c_str());
    return false;
  }
  return true;
}

// Skips the lines whose rows the result file already holds, and makes sure
// the file belongs to this input: the last row must be the same line.
bool Run::SkipDone(InputReader* reader) {
  InputLine line;
  std::string error;
  for (long i = 0; i < scan_.rows;) {
    if (!reader->Next(&line, &error)) {
      std::fprintf(stderr, "ambrelle: %s\n",
                   (error.empty() ? Format(kTxtErrResumeMismatch, {o_.output_path}) : error).c_str());
      return false;
    }
    if (Counts(line)) ++i;
  }
  if (scan_.rows > 0) {
    std::string address = ParsedAddress(line, o_.csv);
    if (scan_.format == OutputFormat::kJsonl) address = AsJsonText(address);
    if (line.line_no != scan_.last_line_no || address != scan_.last_address) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrResumeMismatch, {o_.output_path}).c_str());
      return false;
    }
  }
  next_ordinal_ = static_cast<uint64_t>(scan_.rows);
  return true;
}

void Run::Put(uint64_t ordinal, const std::string& key, const ResultRow& row) {
  if (!row.reason.empty()) ++reasons_[row.reason];
  if (o_.on_row) held_rows_.emplace(ordinal, row);
  else rows_->Put(ordinal, key, formatter_.Render(row));
}

void Run::Admit(InputLine line) {
  if (!line.too_long && !Counts(line)) return;
  uint64_t ordinal = next_ordinal_++;
  auto verify = std::make_unique<CEmailVerify>();
  int line_no = o_.direct_lines.empty() || o_.direct_line_numbers ? line.line_no : -1;
  if (line.too_long) {
    // Never handed to the library: a void line gives the Bad syntax result,
    // and the row says what was wrong with this one.
    if (rows_ != nullptr && rows_->Recall(ordinal, line.text)) return;
    verify->record.SetEmail("", o_.csv ? 1 : 0, line_no);
    progress_.Count(verify->record.result.load());
    ResultRow row = RowOf(line, verify.get(), o_.with_log);
    row.address = line.text;
    row.comment = Text(kTxtLineTooLong);
    Put(ordinal, line.text, row);
    return;
  }
  verify->record.SetEmail(line.text.c_str(), o_.csv ? 1 : 0, line_no);
  const char* email = verify->record.email;
  std::string key = email != nullptr ? email : line.text;
  // Finished by an earlier run, in its journal: not asked again.
  if (rows_ != nullptr && rows_->Recall(ordinal, key)) return;
  int state = verify->record.state.load();
  if (state == Ready && o_.skip_disposable && IsDisposableAddress(key)) {
    // No DNS or SMTP for a throw-away domain: the row is known at once.
    progress_.Count(Unknown);
    Put(ordinal, key, DisposableSkipRow(line.line_no, key));
    return;
  }
  if (state == Ready) {
    // An address seen before in this run is not asked again.
    ResultRow known;
    RepeatedAddresses::Seen seen = repeats_.Note(key, ordinal, line.line_no, &known);
    if (seen == RepeatedAddresses::Seen::kWaiting) return;
    if (seen == RepeatedAddresses::Seen::kKnown) {
      progress_.Count(known.result);
      Put(ordinal, key, known);
      return;
    }
    if (!preflight_done_) CheckSetupOnce();
    std::string domain = Lower(verify->GetDomain());
    lines_.emplace(ordinal, std::move(line));
    scheduler_->Add(ordinal, std::move(verify), std::move(domain));
    return;
  }
  // Bad syntax: known at once. A record left Empty (no memory for its
  // copies) is reported as it is.
  if (state == Complete) progress_.Count(verify->record.result.load());
  Put(ordinal, key, RowOf(line, verify.get(), o_.with_log));
}

void Run::OnFinished(const sched::Finished& f) {
  auto it = lines_.find(f.ordinal);
  if (it == lines_.end()) return;
  ResultRow row;
  if (f.timed_out_master != nullptr) {
    // Never asked: its group's session ran into the time limit. It shares
    // the master's outcome, as a check of its own would have run into the
    // same silence.
    row = RowOf(it->second, f.verify, false);
    row.state = Complete;
    row.result = f.timed_out_master->record.result.load();
    row.result_text = FromLibrary(f.timed_out_master->GetResultString());
    row.comment = FromLibrary(f.timed_out_master->GetCommentString());
  } else {
    row = RowOf(it->second, f.verify, o_.with_log);
  }
  auto earlier = earlier_logs_.find(f.ordinal);
  if (earlier != earlier_logs_.end()) {
    if (o_.with_log) row.log = earlier->second + row.log;
    earlier_logs_.erase(earlier);
  }
  progress_.Count(row.result);
  ++checked_;
  if (row.result == Unknown) ++checked_unknown_;
  if (f.timed_out_master == nullptr) LookForHeloFallback(f.verify->record.log.load());
  // A verdict of an exchanger names it first: 'relay "reply"'. Domains on
  // one exchanger then share its limit.
  if (!row.exchanger.empty()) {
    scheduler_->LearnExchanger(Lower(f.verify->GetDomain()), row.exchanger);
  } else {
    size_t quote = row.comment.find(" \"");
    if (quote != std::string::npos && quote > 0 && row.comment.find(' ') == quote)
      scheduler_->LearnExchanger(Lower(f.verify->GetDomain()), row.comment.substr(0, quote));
  }
  Put(f.ordinal, row.address, row);
  // The later lines of the same address get its row (and, with --log, the
  // log of its one check).
  for (auto& [ordinal, repeat] : repeats_.Answer(row.address, row)) {
    progress_.Count(repeat.result);
    Put(ordinal, repeat.address, repeat);
  }
  lines_.erase(it);
}

// The setup, before the first address is asked (a list with nothing to
// check asks nothing): a broken one is said at once.
void Run::CheckSetupOnce() {
  preflight_done_ = true;
  if (!o_.preflight) return;
  const CM_settings* settings = control.GetSettingsPtr();
  preflight_ = CheckSetup(*settings, 2000);
  for (const std::string& w : preflight_.warnings) Warn(w);
  if (std::strcmp(settings->YourEmail, "verify@example.com") == 0) Warn(Format(kTxtWarnSender, {settings->YourEmail}));
}

void Run::Warn(const std::string& text) {
  if (o_.quiet) return;
  progress_.Clear();
  std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtWarning, {text}).c_str());
}

// The greeting name is chosen per connection (reverse DNS of the local
// address) and falls back to "localhost": the first logs say whether it did.
void Run::LookForHeloFallback(const char* log) {
  if (helo_warned_ || helo_looked_ >= 20 || log == nullptr) return;
  ++helo_looked_;
  if (std::strstr(log, "HELO localhost\r\n") != nullptr || std::strstr(log, "EHLO localhost\r\n") != nullptr) {
    helo_warned_ = true;
    Warn(Text(kTxtWarnHeloLocalhost));
  }
}

std::chrono::milliseconds Run::RetryDelay(const sched::Finished& f) {
  const std::chrono::milliseconds none(-1);
  if (f.attempt > o_.retries) return none;
  CM_email* r = &f.verify->record;
  OrbVerdict verdict;
  if (r->result.load() != Unknown || GetEmailVerdict(r, &verdict) != 1 || !IsTemporary(verdict)) return none;
  // The row's log holds every attempt: this one, its answer, a rule.
  std::string& log = earlier_logs_[f.ordinal];
  log += FromLibrary(r->log.load());
  std::string comment = FromLibrary(f.verify->GetCommentString());
  if (!comment.empty()) log += comment + "\r\n";
  log += "------\r\n";
  return std::chrono::milliseconds(o_.retry_after_ms);
}

// Writes the journal, then the rows that are in order now, in one write.
bool Run::Flush() {
  if (write_failed_) return false;
  if (o_.on_row) {
    // A host of its own (the demo): rows in order, straight from memory.
    while (!held_rows_.empty() && held_rows_.begin()->first == next_on_row_) {
      o_.on_row(held_rows_.begin()->second);
      held_rows_.erase(held_rows_.begin());
      ++next_on_row_;
    }
    return true;
  }
  batch_.clear();
  if (!rows_->Release(&batch_)) {
    write_failed_ = true;
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtErrCannotWrite,
                        {journal_.path().empty() ? "TMPDIR" : journal_.path(), std::strerror(errno)})
                     .c_str());
    return false;
  }
  journal_.SyncEvery(500);
  if (batch_.empty()) return true;
  // Rows on the terminal of the progress line: take the line away first, or
  // the row would be printed behind it (it is drawn again right after).
  if (!out_is_file_ && isatty(out_fd_)) progress_.Clear();
  if (!WriteAll(out_fd_, batch_)) {
    write_failed_ = true;
    if (errno == EPIPE) return false;  // the reader went away (| head): no noise
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtErrCannotWrite,
                        {o_.output_path.empty() ? "-" : o_.output_path, std::strerror(errno)})
                     .c_str());
    return false;
  }
  return true;
}

// True when -o names one of the input files (also through another name, a
// link or standard input): opening it for the results would empty it before
// it is read.
bool OutputIsAnInput(const RunOptions& o) {
  struct stat out;
  if (o.output_path.empty() || stat(o.output_path.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return false;
  std::vector<std::string> files = o.files;
  if (files.empty() && o.direct_lines.empty()) files.push_back("-");
  for (const std::string& file : files) {
    struct stat in;
    int got = file == "-" ? fstat(0, &in) : stat(file.c_str(), &in);  // "-": `< list.txt`
    if (got == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) return true;
  }
  return false;
}

int Run::Execute() {
  if (OutputIsAnInput(o_)) {
    std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrOutputIsInput, {o_.output_path}).c_str());
    return kExitUsage;
  }
  if (o_.resume) {
    std::string error;
    if (!ScanResultFile(o_.output_path, &scan_, &error)) {
      std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
      return kExitFailure;
    }
    if (scan_.exists) {
      if (o_.format_given && o_.format != scan_.format) {
        std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrResumeFormat, {o_.output_path}).c_str());
        return kExitUsage;
      }
      formatter_ = RowFormatter(scan_.format, scan_.with_log);
    }
  }

  // Every check holds sockets: run no more at once than the open files allow
  // (the soft limit was raised to the hard one at start), and say so.
  const long open_files = RaiseOpenFileLimit();
  threads_ = ChecksThatFit(o_.threads, open_files, o_.files.size());
  if (threads_ < o_.threads && !o_.quiet) {
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtThreadsLimited, {std::to_string(o_.threads), std::to_string(open_files),
                                             std::to_string(threads_)})
                     .c_str());
  }

  // Records waiting for a slot, read ahead of the checks: the more, the
  // fuller the groups. Finished rows do not count (they wait in the
  // journal), so an early slow row never stops the reading.
  size_t window = o_.window > 0 ? static_cast<size_t>(o_.window)
                                : std::max<size_t>(50000, static_cast<size_t>(threads_) *
                                                              static_cast<size_t>(std::max(1, o_.group_size)) * 8);
  LineFeeder feeder(o_.files, std::min<size_t>(window, 4096), o_.max_line_bytes);
  InputReader& reader = *feeder.reader();
  std::string error;
  std::vector<InputLine> direct;
  if (o_.direct_lines.empty()) {
    if (!reader.Open(&error)) {
      std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
      return kExitFailure;
    }
    if (!SkipDone(&reader)) return kExitFailure;
  } else {
    int n = 0;
    for (const std::string& text : o_.direct_lines) direct.push_back(InputLine{text, ++n});
  }
  if (!OpenOutput()) return kExitFailure;
  if (!o_.on_row && !OpenJournal()) return kExitFailure;
  if (!scan_.exists && !o_.on_row && !WriteAll(out_fd_, formatter_.Header())) {
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtErrCannotWrite, {o_.output_path.empty() ? "-" : o_.output_path,
                                             std::strerror(errno)}).c_str());
    return kExitFailure;
  }
  if ((scan_.rows > 0 || from_journal_ > 0) && !o_.quiet)
    std::fprintf(stderr, "%s\n",
                 Format(kTxtResumedJournal, {std::to_string(static_cast<uint64_t>(scan_.rows) + from_journal_),
                                             std::to_string(scan_.rows), std::to_string(from_journal_)})
                     .c_str());

  sched::SchedulerOptions so;
  so.threads = threads_;
  so.grouping = o_.grouping;
  so.group_size = o_.group_size;
  so.timeout_ms = o_.timeout_ms;
  so.per_exchanger = o_.per_exchanger;
  scheduler_ = std::make_unique<sched::CheckScheduler>(so, [this](const sched::Finished& f) { OnFinished(f); });
  // An exchanger that says it is busy is left alone for a while, and what
  // it refused is asked again after that; a temporary answer otherwise is
  // retried as --retries says.
  scheduler_->SetRetryHook([this](const sched::Finished& f) {
    if (f.attempt < kBusyAttempts && ExchangerBusy(f.verify)) {
      scheduler_->PauseExchanger(Lower(f.verify->GetDomain()), kBusyPause);
      return kBusyPause;
    }
    return o_.retries > 0 ? RetryDelay(f) : std::chrono::milliseconds(-1);
  });

  bool show_progress = o_.progress && !o_.quiet && isatty(2);
  // Counting reads the files once more: only for a progress line.
  long total = !o_.direct_lines.empty() ? static_cast<long>(direct.size())
               : show_progress          ? reader.CountLines()
                                        : -1;
  progress_.Begin(total, scan_.rows + static_cast<long>(from_journal_), show_progress);

  bool input_open = true;
  if (o_.direct_lines.empty()) {
    feeder.Start();
  } else {
    for (InputLine& line : direct) Admit(std::move(line));
    input_open = false;
    scheduler_->EndOfInput();
  }

  int seen_interrupts = 0;
  bool stopping = false;
  bool hard_stopped = false;
  Clock::time_point stop_deadline;
  std::vector<InputLine> fresh;
  auto idle_since = Clock::now();
  // The first checks wait until the read-ahead is full (or the input is
  // over), for a short while at most, so that the first sessions are formed
  // over as much of the list as there will be, not over its first lines.
  auto fill_until = Clock::now() + std::chrono::milliseconds(300);
  int code = kExitOk;
  for (;;) {
    int interrupts = InterruptCount();
    if (interrupts != seen_interrupts) {
      seen_interrupts = interrupts;
      progress_.Clear();
      if (interrupts == 1) {
        stopping = true;
        stop_deadline = Clock::now() + std::chrono::seconds(o_.stop_wait_seconds);
        scheduler_->StopStarting();
        if (!o_.quiet)
          std::fprintf(stderr, "%s\n",
                       Format(kTxtStopSoft, {std::to_string(scheduler_->running()), std::to_string(o_.stop_wait_seconds)})
                           .c_str());
      } else {
        if (!o_.quiet) std::fprintf(stderr, "%s\n", Text(kTxtStopHard).c_str());
        scheduler_->StopNow();
        stopping = true;
        hard_stopped = true;
      }
    }
    if (stopping && !hard_stopped && Clock::now() >= stop_deadline) {
      // The bound of the first stop: what still runs is asked again later.
      scheduler_->StopNow();
      hard_stopped = true;
    }
    bool progressed = false;
    if (input_open && !stopping && scheduler_->waiting() < window) {
      fresh.clear();
      input_open = feeder.Take(window - scheduler_->waiting(), &fresh);
      for (InputLine& line : fresh) Admit(std::move(line));
      progressed = !fresh.empty();
      if (!input_open) {
        scheduler_->EndOfInput();
        error = feeder.Error();
        if (!error.empty()) {
          std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
          scheduler_->StopNow();
          Flush();
          code = kExitFailure;
          break;
        }
      }
    }
    bool filling = input_open && !stopping && scheduler_->waiting() < window && Clock::now() < fill_until &&
                   scheduler_->sessions_started() == 0;
    if (!filling) progressed |= scheduler_->Pump();
    if (!Flush()) {
      scheduler_->StopNow();
      code = kExitFailure;
      break;
    }
    progress_.Update(static_cast<long>(scheduler_->running()));

    if (stopping ? scheduler_->running() == 0 : !input_open && scheduler_->idle()) break;
    if (progressed) {
      idle_since = Clock::now();
      continue;
    }
    // Nothing moved: wait a little, longer the longer nothing moves.
    auto idle = Clock::now() - idle_since;
    std::this_thread::sleep_for(idle < std::chrono::milliseconds(50) ? std::chrono::microseconds(500)
                                                                      : std::chrono::milliseconds(5));
  }
  progress_.Clear();
  bool interrupted = stopping || seen_interrupts > 0;
  if (out_is_file_) {
    fsync(out_fd_);
    close(out_fd_);
    journal_.SyncEvery(0);
    // Every row is in the result file: the journal has done its work.
    if (code == kExitOk && !interrupted && rows_ != nullptr && rows_->held() == 0) journal_.Remove();
  }
  Summary(interrupted || code != kExitOk);
  if (code != kExitOk) return code;
  if (interrupted) return kExitInterrupted;
  // Nothing but Unknowns from a setup that could not work: not a success.
  if (!preflight_.blocking.empty() && checked_ > 0 && checked_unknown_ == checked_) {
    std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrSetupFailed, {preflight_.blocking}).c_str());
    return kExitSetup;
  }
  return kExitOk;
}

// The closing lines on standard error: counts, time, rate, where the rows
// are, and after an interruption how many are safe and how to go on.
void Run::Summary(bool interrupted) const {
  if (o_.quiet || o_.on_row || !o_.direct_lines.empty()) return;
  double seconds = std::chrono::duration<double>(Clock::now() - started_).count();
  char secs[32], rate[32];
  std::snprintf(secs, sizeof(secs), "%.1f", seconds);
  std::snprintf(rate, sizeof(rate), "%.1f", seconds > 0 ? static_cast<double>(progress_.done()) / seconds : 0.0);
  std::string counts = progress_.Counts();
  std::fprintf(stderr, "%s\n",
               Format(kTxtRunSummary, {std::to_string(progress_.done()), secs, rate, counts.empty() ? "-" : counts})
                   .c_str());
  if (!reasons_.empty()) {
    // Most frequent first.
    std::vector<std::pair<std::string, uint64_t>> by_count(reasons_.begin(), reasons_.end());
    std::stable_sort(by_count.begin(), by_count.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string text;
    for (const auto& [reason, n] : by_count) text += (text.empty() ? "" : ", ") + reason + " " + std::to_string(n);
    std::fprintf(stderr, "%s\n", Format(kTxtRunReasons, {text}).c_str());
  }
  if (out_is_file_) std::fprintf(stderr, "%s\n", Format(kTxtRunOutput, {o_.output_path}).c_str());
  if (!interrupted) return;
  uint64_t in_order = rows_ != nullptr ? rows_->front() : 0;
  uint64_t waiting = rows_ != nullptr ? rows_->held() : 0;
  if (out_is_file_) {
    std::fprintf(stderr, "%s\n",
                 Format(kTxtRunSafe, {std::to_string(in_order + waiting), std::to_string(in_order), o_.output_path,
                                      std::to_string(waiting), journal_.path()})
                     .c_str());
    std::fprintf(stderr, "%s\n", Format(kTxtRunContinue, {ResumeCommand(o_.argv)}).c_str());
  } else {
    std::fprintf(stderr, "%s\n", Format(kTxtRunStdoutLost, {std::to_string(in_order)}).c_str());
  }
}

}  // namespace

bool Run::Abandon() {
  try {
    if (scheduler_ != nullptr) scheduler_->StopNow();
    if (rows_ != nullptr || o_.on_row) Flush();
    return !write_failed_;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

int RunVerification(const RunOptions& options) {
  Run run(options);
  try {
    return run.Execute();
  } catch (const std::bad_alloc&) {
    // Never an abort, never a silent success: what is finished is written,
    // and the run ends as failed.
    run.Abandon();
    std::fprintf(stderr, "ambrelle: %s\n", EnglishText(kTxtErrOutOfMemory));
    return kExitFailure;
  }
}

}  // namespace ambrelle
