#include "service/check_pool.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "cli/row_quality.h"
#include "cli/texts.h"
#include "orblib/control.h"
#include "orblib/email.h"
#include "orblib/email_verify.h"
#include "orblib/extensions.h"

namespace ambrelle::service {
namespace {

constexpr uint32_t kResultTextBase = 481;  // the library's message for result r is 481 + r

std::string Lower(const char* text) {
  std::string out = text != nullptr ? text : "";
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const std::string* Setting(const CheckOptions& o, const char* name) {
  for (const auto& s : o.settings)
    if (s.first == name) return &s.second;
  return nullptr;
}

// The request's options as the engine takes them for one call.
orblib::CheckOptions EngineOptions(const CheckOptions& o) {
  orblib::CheckOptions e;
  e.group_size = o.grouping ? std::clamp(o.group_size, 1, CEmailVerify::kMaxBulk) : 1;
  e.keep_log = o.with_log;
  // The verdict features the host turned on for this process (ambrelle:
  // those of `verify`), so that a row here is the row `verify` gives; a
  // request may ask for the catch-all probe or leave it out.
  const unsigned features = GetVerdictFeatures();
  e.catch_all_probe = o.catch_all_probe.value_or((features & ORB_CATCH_ALL_PROBE) != 0);
  e.strict_local_parts = (features & ORB_STRICT_LOCAL_PARTS) != 0;
  if (const std::string* v = Setting(o, "Timeout")) e.timeout = std::chrono::minutes(std::atol(v->c_str()));
  if (const std::string* v = Setting(o, "YourEmail")) e.sender = *v;
  if (const std::string* v = Setting(o, "YourDomain")) e.greeting_name = *v;
  if (const std::string* v = Setting(o, "UseSocks5")) {
    orblib::Proxy proxy;  // an empty host: no proxy
    if (*v != "0") {
      const std::string* host = Setting(o, "Socks5Addr");
      const std::string* port = Setting(o, "Socks5Port");
      proxy.host = host != nullptr ? *host : "";
      proxy.port = static_cast<uint16_t>(port != nullptr ? std::atoi(port->c_str()) : 1080);
    }
    e.proxy = proxy;
  }
  return e;
}

// The library's name of a result ("Exist", "Not exist (SMTP)", ...) in the
// interface language, as `verify` writes it.
std::string ResultText(int result) {
  char buffer[256] = {0};
  CLibStrings strings;
  strings.InitString(kResultTextBase + static_cast<unsigned long>(result), buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = '\0';
  return FromLibrary(buffer);
}

// The deciding reply's code and RFC 3463 code from its text ("550 5.1.1 ...").
void ReplyCodes(const std::string& reply, ResultRow* row) {
  if (reply.size() < 3 || !std::isdigit(static_cast<unsigned char>(reply[0])) ||
      !std::isdigit(static_cast<unsigned char>(reply[1])) || !std::isdigit(static_cast<unsigned char>(reply[2])))
    return;
  row->reply_code = std::atoi(reply.substr(0, 3).c_str());
  size_t start = 4;
  if (reply.size() <= start || (reply[3] != ' ' && reply[3] != '-')) return;
  size_t end = reply.find(' ', start);
  std::string word = reply.substr(start, end == std::string::npos ? std::string::npos : end - start);
  int dots = 0;
  bool shape = !word.empty() && word.size() < 16 && (word[0] == '2' || word[0] == '4' || word[0] == '5');
  for (char c : word) {
    if (c == '.') ++dots;
    else if (!std::isdigit(static_cast<unsigned char>(c))) shape = false;
  }
  if (shape && dots == 2) row->enhanced_code = word;
}

// The reason and the deciding reply of a record the pool finished itself.
void AddVerdict(const CM_email* record, ResultRow* row) {
  OrbVerdict verdict{};
  if (GetEmailVerdict(record, &verdict) != 1) return;
  row->reason = GetVerdictReasonName(verdict.reason);
  row->catch_all = verdict.catch_all != 0;
  row->reply_code = verdict.reply_code;
  row->enhanced_code = verdict.enhanced_code;
  row->exchanger = verdict.exchanger;
}

// Log lines of a row end with CR LF, as the classic records write them.
std::string CrLf(const std::string& log) {
  std::string out;
  out.reserve(log.size() + log.size() / 16);
  for (char c : log) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace

CheckPool::CheckPool(int threads) : threads_(std::max(1, threads)) {
  orblib::VerifierOptions options;
  options.max_parallel = threads_;
  verifier_ = std::make_unique<orblib::Verifier>(options);
}

CheckPool::~CheckPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;  // the callbacks of the stopped checks find nothing to do
  }
  verifier_.reset();
}

uint64_t CheckPool::AddQueue(const CheckOptions& options, bool csv, bool priority, Sink sink) {
  auto q = std::make_unique<Queue>();
  q->options = options;
  q->engine_options = EngineOptions(options);
  q->csv = csv;
  q->priority = priority;
  q->sink = std::move(sink);
  std::lock_guard<std::mutex> lock(mu_);
  q->id = next_queue_++;
  uint64_t id = q->id;
  queues_[id] = std::move(q);
  return id;
}

void CheckPool::Push(uint64_t queue, std::vector<PendingLine> lines) {
  CheckOptions options;
  bool csv = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queues_.find(queue);
    if (it == queues_.end() || stopping_ || quit_) return;
    options = it->second->options;
    csv = it->second->csv;
  }
  // Parsed outside the lock (a window of thousands of lines would hold up
  // the results and the feeding): a line without an address has its row at
  // once, and a CSV line gives the engine only its address.
  std::vector<std::pair<long, ResultRow>> known;
  std::vector<Waiting> ready;
  ready.reserve(lines.size());
  for (PendingLine& line : lines) {
    CEmailVerify parsed;
    CM_email* r = &parsed.record;
    r->SetEmail(line.line.text.c_str(), csv ? 1 : 0, line.line.line_no);
    if (r->state.load() != Ready) {
      ResultRow row;
      row.line_no = line.line.line_no;
      row.state = r->state.load();
      row.result = r->result.load();
      row.address = r->email != nullptr ? r->email : line.line.text;
      if (row.state == Complete) {
        row.result_text = FromLibrary(parsed.GetResultString());
        row.comment = FromLibrary(parsed.GetCommentString());
      }
      if (options.with_log) row.log = FromLibrary(r->log.load());
      AddVerdict(r, &row);
      known.emplace_back(line.seq, std::move(row));
      continue;
    }
    if (options.skip_disposable && IsDisposableAddress(r->email)) {
      // No DNS or SMTP for a throw-away domain: known at once too.
      known.emplace_back(line.seq, DisposableSkipRow(line.line.line_no, r->email));
      continue;
    }
    Waiting w;
    w.seq = line.seq;
    w.line_no = line.line.line_no;
    w.text = csv ? std::string(r->email) : std::move(line.line.text);
    w.domain = Lower(r->GetDomain());
    ready.push_back(std::move(w));
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = queues_.find(queue);
  if (it == queues_.end() || stopping_ || quit_) return;
  Queue* q = it->second.get();
  for (auto& [seq, row] : known) Deliver(q, seq, row);
  for (Waiting& w : ready) {
    std::deque<Waiting>& bucket = q->by_domain[w.domain];
    if (bucket.empty()) q->domains.push_back(w.domain);
    bucket.push_back(std::move(w));
    ++q->waiting;
    ++waiting_;
  }
  Feed();
}

void CheckPool::RemoveQueue(uint64_t queue) {
  std::vector<orblib::CheckId> stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = queues_.find(queue);
    if (it == queues_.end()) return;
    waiting_ -= it->second->waiting;
    queues_.erase(it);
    for (auto f = flights_.begin(); f != flights_.end();) {
      if (f->second.queue != queue) {
        ++f;
        continue;
      }
      stop.push_back(f->first);
      auto next = std::next(f);
      Land(f);
      f = next;
    }
    Feed();
  }
  // Outside the lock: the engine's callbacks take it.
  for (orblib::CheckId id : stop) verifier_->Stop(id);
}

void CheckPool::SoftStop(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  settled_.wait_for(lock, bound, [this] { return flights_.empty(); });
  lock.unlock();
  verifier_->StopAll();
  lock.lock();
  // The stopped checks come back at once (with `stopped`, dropped).
  settled_.wait_for(lock, std::chrono::seconds(10), [this] { return flights_.empty(); });
}

PoolStats CheckPool::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  PoolStats s = stats_;
  s.running = static_cast<long>(flights_.size());
  s.waiting = waiting_;
  return s;
}

void CheckPool::Deliver(Queue* q, long seq, const ResultRow& row) {
  ++stats_.by_reason[{ResultKey(row.result), row.reason}];
  q->sink(seq, row);
}

// Forgets one check in flight: its group and its domain's count.
void CheckPool::Land(std::unordered_map<orblib::CheckId, Flight>::iterator it) {
  if (--it->second.group->left == 0) --groups_out_;
  long& n = stats_.running_by_domain[it->second.domain];
  if (--n <= 0) stats_.running_by_domain.erase(it->second.domain);
  flights_.erase(it);
  if (flights_.empty()) settled_.notify_all();
}

// A priority queue first, else the next in turn after the last one served.
CheckPool::Queue* CheckPool::NextQueue() {
  for (bool priority : {true, false}) {
    Queue* first = nullptr;
    for (auto& [id, q] : queues_) {
      if (q->waiting == 0 || q->priority != priority) continue;
      if (id > turn_) return q.get();
      if (first == nullptr) first = q.get();
    }
    if (first != nullptr) return first;
  }
  return nullptr;
}

// Hands the engine groups until its sessions are busy and one more round
// waits behind them (so that a session that ends starts the next at once).
void CheckPool::Feed() {
  const long limit = threads_ + threads_ / 4 + 1;
  while (!stopping_ && !quit_ && groups_out_ < limit) {
    Queue* q = NextQueue();
    if (q == nullptr) return;
    turn_ = q->id;
    // The queue's next domain with lines left.
    std::string domain;
    while (!q->domains.empty()) {
      domain = q->domains.front();
      q->domains.pop_front();
      auto bucket = q->by_domain.find(domain);
      if (bucket != q->by_domain.end() && !bucket->second.empty()) break;
      if (bucket != q->by_domain.end()) q->by_domain.erase(bucket);
      domain.clear();
    }
    std::deque<Waiting>& bucket = q->by_domain[domain];
    size_t size = static_cast<size_t>(q->engine_options.group_size.value_or(1));
    std::vector<Waiting> members;
    while (!bucket.empty() && members.size() < size) {
      members.push_back(std::move(bucket.front()));
      bucket.pop_front();
    }
    if (bucket.empty()) q->by_domain.erase(domain);
    else q->domains.push_back(domain);  // its other lines wait for their turn
    q->waiting -= static_cast<long>(members.size());
    waiting_ -= static_cast<long>(members.size());
    if (members.empty()) continue;

    std::vector<std::string> lines;
    for (const Waiting& w : members) lines.push_back(w.text);
    // The callbacks take mu_ (held here), so each id is recorded before its
    // result can be looked at.
    std::vector<orblib::CheckId> ids = verifier_->SubmitAll(
        std::move(lines), [this](orblib::CheckId id, const orblib::Result& r) { OnResult(id, r); },
        q->engine_options);
    auto group = std::make_shared<Group>();
    group->left = static_cast<long>(ids.size());
    ++groups_out_;
    for (size_t i = 0; i < ids.size() && i < members.size(); ++i) {
      flights_[ids[i]] = Flight{q->id, members[i].seq, members[i].line_no, members[i].text, members[i].domain, group};
      ++stats_.running_by_domain[members[i].domain];
    }
  }
}

void CheckPool::OnResult(orblib::CheckId id, const orblib::Result& result) {
  std::lock_guard<std::mutex> lock(mu_);
  if (quit_) return;
  auto it = flights_.find(id);
  if (it == flights_.end()) return;  // its queue was removed
  Flight flight = it->second;
  Land(it);
  auto q = queues_.find(flight.queue);
  // A stopped check has no result: its line stays without a row.
  if (!result.stopped && q != queues_.end()) {
    ResultRow row;
    row.line_no = flight.line_no;
    row.state = Complete;
    row.result = static_cast<int>(result.code);
    row.address = result.address.empty() ? flight.line : result.address;
    row.result_text = ResultText(row.result);
    row.comment = result.comment;
    row.log = CrLf(result.log);
    row.reason = result.reason;
    row.catch_all = result.catch_all == orblib::CatchAll::kYes;
    row.exchanger = result.exchanger;
    ReplyCodes(result.reply, &row);
    Deliver(q->second.get(), flight.seq, row);
  }
  Feed();
}

}  // namespace ambrelle::service
