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
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>

#include "cli/input.h"
#include "cli/progress.h"
#include "cli/resume.h"
#include "cli/signals.h"
#include "cli/texts.h"
#include "orblib/email.h"
#include "orblib/email_verify.h"

namespace ambrelle {

namespace {

using Clock = std::chrono::steady_clock;

// One input line on its way to the output.
struct Item {
  InputLine line;
  std::unique_ptr<CEmailVerify> verify;
  CM_email* record = nullptr;
  bool running = false;  // a check of ours is on it (as master or member)
  bool done = false;     // its row is known
  bool solo = false;     // check it alone from now on (it came back from a group)
  ResultRow row;         // once done
  std::string domain;    // lower case, for grouping
};

// A running check: a master and the records it invited.
struct Running {
  std::shared_ptr<Item> master;
  std::vector<std::shared_ptr<Item>> members;
  bool soft_stopped = false;
};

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
      std::lock_guard<std::mutex> lock(s_->mu);
      s_->stop = true;
    }
    s_->space.notify_all();
    if (thread_.joinable()) {
      std::unique_lock<std::mutex> lock(s_->mu);
      bool finished = s_->finished;
      lock.unlock();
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
    std::lock_guard<std::mutex> lock(s_->mu);
    while (max-- > 0 && !s_->queue.empty()) {
      s_->queued_bytes -= s_->queue.front().text.size();
      out->push_back(std::move(s_->queue.front()));
      s_->queue.pop_front();
    }
    s_->space.notify_one();
    return !(s_->finished && s_->queue.empty());
  }
  std::string Error() {
    std::lock_guard<std::mutex> lock(s_->mu);
    return s_->error;
  }

 private:
  struct State {
    State(std::vector<std::string> paths, size_t cap, size_t max_line)
        : reader(std::move(paths), max_line), capacity(cap) {}
    InputReader reader;
    size_t capacity;
    std::mutex mu;
    std::condition_variable space;
    std::deque<InputLine> queue;
    size_t queued_bytes = 0;  // of the lines in the queue
    bool finished = false;
    bool stop = false;
    std::string error;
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
        std::unique_lock<std::mutex> lock(s->mu);
        if (!got) {
          s->error = error;
          s->finished = true;
          return;
        }
        s->space.wait(lock, [s] {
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
      std::lock_guard<std::mutex> lock(s->mu);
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

// The row of a finished (or parse-only) item. Reading the result text of a
// Complete record also lets the library free the finished engine.
ResultRow RowOf(Item* item) {
  ResultRow row;
  row.line_no = item->line.line_no;
  CM_email* r = item->record;
  row.state = r->state.load();
  row.result = r->result.load();
  row.address = r->email != nullptr ? r->email : item->line.text;
  if (row.state == Complete) {
    row.result_text = FromLibrary(item->verify->GetResultString());
    row.comment = FromLibrary(item->verify->GetCommentString());
  }
  row.log = FromLibrary(r->log.load());
  return row;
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

class Run {
 public:
  explicit Run(const RunOptions& o) : o_(o), formatter_(o.format, o.with_log) {}

  int Execute();
  // After a failed allocation: stops every check and writes the rows that
  // are finished. Returns false when even that failed.
  bool Abandon();

 private:
  bool OpenOutput();
  bool SkipDone(InputReader* reader);
  void Admit(InputLine line);
  void StartChecks();
  bool PollChecks();
  void SoftStop();
  void HardStop();
  bool Flush();
  void Finish(const std::shared_ptr<Item>& item);
  void MarkDone(Item* item);

  const RunOptions& o_;
  RowFormatter formatter_;
  int out_fd_ = 1;
  bool out_is_file_ = false;
  ResumeScan scan_;
  // The queues share the items with the window: an entry that went stale
  // (its item was taken by a group, or is done and written) is skipped when
  // it comes up, and never points to freed memory.
  std::deque<std::shared_ptr<Item>> window_;
  std::deque<std::shared_ptr<Item>> ready_;
  std::unordered_map<std::string, std::deque<std::shared_ptr<Item>>> ready_by_domain_;
  std::vector<Running> running_;
  Progress progress_;
  bool soft_stopping_ = false;
  bool hard_stopped_ = false;
  bool write_failed_ = false;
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

// Skips the lines whose rows the result file already holds, and makes sure
// the file belongs to this input: the last row must be the same line.
bool Run::SkipDone(InputReader* reader) {
  InputLine line;
  std::string error;
  for (long i = 0; i < scan_.rows; ++i) {
    if (!reader->Next(&line, &error)) {
      std::fprintf(stderr, "ambrelle: %s\n",
                   (error.empty() ? Format(kTxtErrResumeMismatch, {o_.output_path}) : error).c_str());
      return false;
    }
  }
  if (scan_.rows > 0) {
    std::string address = ParsedAddress(line, o_.csv);
    if (scan_.format == OutputFormat::kJsonl) address = AsJsonText(address);
    if (line.line_no != scan_.last_line_no || address != scan_.last_address) {
      std::fprintf(stderr, "ambrelle: %s\n", Format(kTxtErrResumeMismatch, {o_.output_path}).c_str());
      return false;
    }
  }
  return true;
}

void Run::Admit(InputLine line) {
  auto item = std::make_shared<Item>();
  item->line = std::move(line);
  item->verify = std::make_unique<CEmailVerify>();
  item->record = &item->verify->record;
  int line_no = o_.direct_lines.empty() || o_.direct_line_numbers ? item->line.line_no : -1;
  if (item->line.too_long) {
    // Never handed to the library: a void line gives the Bad syntax result,
    // and the row says what was wrong with this one.
    item->record->SetEmail("", o_.csv ? 1 : 0, line_no);
    progress_.Count(item->record->result.load());
    MarkDone(item.get());
    item->row.address = item->line.text;
    item->row.comment = Text(kTxtLineTooLong);
    window_.push_back(std::move(item));
    return;
  }
  item->record->SetEmail(item->line.text.c_str(), o_.csv ? 1 : 0, line_no);
  int state = item->record->state.load();
  if (state == Ready) {
    item->domain = Lower(item->record->GetDomain());
    ready_.push_back(item);
    if (o_.grouping && o_.group_size > 1) ready_by_domain_[item->domain].push_back(item);
  } else {
    // Bad syntax (or, in a parse-only build, every line): known at once.
    // A record left Empty (no memory for its copies) is reported as it is.
    if (state == Complete) progress_.Count(item->record->result.load());
    MarkDone(item.get());
  }
  window_.push_back(std::move(item));
}

void Run::StartChecks() {
  while (!soft_stopping_ && static_cast<int>(running_.size()) < o_.threads && !ready_.empty()) {
    std::shared_ptr<Item> master_entry = ready_.front();
    ready_.pop_front();
    Item* master = master_entry.get();
    if (master->running || master->done) continue;  // taken by a group meanwhile
    Running run{master_entry, {}, false};
    std::vector<void*> invited;
    if (o_.grouping && o_.group_size > 1 && !master->solo) {
      std::deque<std::shared_ptr<Item>>& same = ready_by_domain_[master->domain];
      while (!same.empty() && static_cast<int>(invited.size()) + 1 < o_.group_size &&
             static_cast<int>(invited.size()) < CEmailVerify::kMaxBulk) {
        std::shared_ptr<Item> other = same.front();
        same.pop_front();
        if (other.get() == master || other->running || other->done || other->solo) continue;
        run.members.push_back(other);
        invited.push_back(other->verify->GetCMEmailPtr());
      }
      if (same.empty()) ready_by_domain_.erase(master->domain);
    }
    master->running = true;
    if (run.members.empty()) {
      master->verify->Start();
    } else {
      master->verify->CheckBulkEmail(static_cast<int>(invited.size()), invited.data());
      // Whoever the master did not take stays Ready: back into the queue.
      std::vector<std::shared_ptr<Item>> taken;
      for (const std::shared_ptr<Item>& member : run.members) {
        if (member->record->state.load() == Checking) {
          member->running = true;
          taken.push_back(member);
        } else {
          ready_.push_front(member);
        }
      }
      run.members = std::move(taken);
    }
    running_.push_back(std::move(run));
  }
}

// The row is taken now and the record (with its engine and log) freed, so
// that a long wait for an earlier line costs only the rows held.
void Run::MarkDone(Item* item) {
  item->row = RowOf(item);
  item->done = true;
  item->verify.reset();
  item->record = nullptr;
}

void Run::Finish(const std::shared_ptr<Item>& item) {
  item->running = false;
  if (item->record->state.load() == Complete) {
    progress_.Count(item->record->result.load());
    MarkDone(item.get());
  } else if (item->record->state.load() == Ready && !soft_stopping_ && !hard_stopped_) {
    // Back from a group without a result (not asked, or the master timed
    // out): check it again, alone.
    item->solo = true;
    ready_.push_front(item);
  }
}

// Returns true when some check ended.
bool Run::PollChecks() {
  bool progressed = false;
  for (size_t i = 0; i < running_.size();) {
    Running& run = running_[i];
    CEmailVerify* v = run.master->verify.get();
    bool ended = v->IsComplete() != 0;
    if (!ended && run.soft_stopped && v->record.IsNotStoped() == 0) {
      v->Stop();  // the worker is gone: back to Ready at once
      ended = true;
    }
    if (!ended) {
      ++i;
      continue;
    }
    bool members_settled = true;
    for (const std::shared_ptr<Item>& member : run.members)
      if (member->record->state.load() == Checking) members_settled = false;
    if (!members_settled) {
      ++i;
      continue;
    }
    Finish(run.master);
    for (const std::shared_ptr<Item>& member : run.members) Finish(member);
    running_.erase(running_.begin() + static_cast<long>(i));
    progressed = true;
  }
  return progressed;
}

void Run::SoftStop() {
  soft_stopping_ = true;
  for (Running& run : running_) {
    run.master->verify->LightStop();
    run.soft_stopped = true;
  }
}

void Run::HardStop() {
  hard_stopped_ = true;
  soft_stopping_ = true;
  for (Running& run : running_) {
    if (run.master->verify->IsComplete() == 0) run.master->verify->Stop();
    Finish(run.master);
    for (const std::shared_ptr<Item>& member : run.members) Finish(member);
  }
  running_.clear();
}

// Writes the rows at the front of the window that are known, in one write.
bool Run::Flush() {
  std::string batch;
  while (!window_.empty() && window_.front()->done) {
    if (o_.on_row) o_.on_row(window_.front()->row);
    else batch += formatter_.Render(window_.front()->row);
    window_.front()->row = ResultRow();
    window_.pop_front();
  }
  if (batch.empty() || write_failed_) return !write_failed_;
  // Rows on the terminal of the progress line: take the line away first, or
  // the row would be printed behind it (it is drawn again right after).
  if (!out_is_file_ && isatty(out_fd_)) progress_.Clear();
  if (!WriteAll(out_fd_, batch)) {
    write_failed_ = true;
    if (errno == EPIPE) return false;  // the reader went away (| head): no noise
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtErrCannotWrite,
                        {o_.output_path.empty() ? "-" : o_.output_path, std::strerror(errno)})
                     .c_str());
    write_failed_ = true;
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

  // Lines read ahead of the output. Finished lines hold only their rows, so
  // a long wait for one early line (a silent server, up to the time-out)
  // does not stop the others.
  size_t window = o_.window > 0 ? static_cast<size_t>(o_.window)
                                : std::max<size_t>(20000, static_cast<size_t>(o_.threads) *
                                                              static_cast<size_t>(std::max(1, o_.group_size)) * 4);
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
  if (!scan_.exists && !o_.on_row && !WriteAll(out_fd_, formatter_.Header())) {
    std::fprintf(stderr, "ambrelle: %s\n",
                 Format(kTxtErrCannotWrite, {o_.output_path.empty() ? "-" : o_.output_path,
                                             std::strerror(errno)}).c_str());
    return kExitFailure;
  }
  if (scan_.rows > 0 && !o_.quiet)
    std::fprintf(stderr, "%s\n", Format(kTxtResumed, {std::to_string(scan_.rows)}).c_str());

  bool show_progress = o_.progress && !o_.quiet && isatty(2);
  // Counting reads the files once more: only for a progress line.
  long total = !o_.direct_lines.empty() ? static_cast<long>(direct.size())
               : show_progress          ? reader.CountLines()
                                        : -1;
  progress_.Begin(total, scan_.rows, show_progress);

  bool input_open = true;
  if (o_.direct_lines.empty()) {
    feeder.Start();
  } else {
    for (InputLine& line : direct) Admit(std::move(line));
    input_open = false;
  }

  int seen_interrupts = 0;
  std::vector<InputLine> fresh;
  auto idle_since = Clock::now();
  for (;;) {
    int interrupts = InterruptCount();
    if (interrupts != seen_interrupts) {
      seen_interrupts = interrupts;
      if (interrupts == 1) {
        progress_.Clear();
        if (!o_.quiet) std::fprintf(stderr, "%s\n", Text(kTxtInterruptedSoft).c_str());
        SoftStop();
      } else {
        progress_.Clear();
        if (!o_.quiet) std::fprintf(stderr, "%s\n", Text(kTxtInterruptedHard).c_str());
        HardStop();
      }
    }
    bool progressed = false;
    if (input_open && !soft_stopping_ && window_.size() < window) {
      fresh.clear();
      input_open = feeder.Take(window - window_.size(), &fresh);
      for (InputLine& line : fresh) Admit(std::move(line));
      progressed = !fresh.empty();
      if (!input_open) {
        error = feeder.Error();
        if (!error.empty()) {
          std::fprintf(stderr, "ambrelle: %s\n", error.c_str());
          HardStop();
          Flush();
          return kExitFailure;
        }
      }
    }
    StartChecks();
    progressed |= PollChecks();
    if (!Flush()) {
      HardStop();
      return kExitFailure;
    }
    progress_.Update(static_cast<long>(running_.size()));

    bool all_done = !input_open && window_.empty();
    bool stopped_done = soft_stopping_ && running_.empty();
    if (all_done || stopped_done) break;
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
  if (out_is_file_) {
    fsync(out_fd_);
    close(out_fd_);
  }
  if (soft_stopping_) return kExitInterrupted;
  progress_.Summary(o_.quiet);
  return kExitOk;
}

}  // namespace

bool Run::Abandon() {
  try {
    HardStop();
    Flush();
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
