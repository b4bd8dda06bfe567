// orblib::Verifier's public members and the queueing of new checks.
#include <strings.h>

#include <algorithm>
#include <utility>

#include "api/result_text.h"
#include "api/strict_address.h"
#include "api/verifier_impl.h"
#include "engine/verify_email.h"
#include "frame/globals.h"
#include "platform/bounded_text.h"

namespace orblib {

namespace {

// Evaluated once, at construction, so a later change of settings.Threads does not reach an
// existing Verifier. The result is at least 1.
int MaxParallel(int requested) {
  if (requested > 0) return requested;
  return settings.Threads > 0 ? settings.Threads : 1;
}

}  // namespace

Verifier::Impl::Impl(VerifierOptions options)
    : options_(std::move(options)), max_parallel_(MaxParallel(options_.max_parallel)) {
  // Started in the body, when all other members are built, because the new thread may use them at
  // once.
  service_ = std::thread([this] { Serve(); });
}

Verifier::Impl::~Impl() {
  StopAll();
  {
    platform::MutexLock lock(&mu);
    shutdown_ = true;
  }
  wake_.notify_all();
  // The thread must end before the members it uses are destroyed, and destroying a std::thread
  // that is still joinable would terminate the process.
  if (service_.joinable()) service_.join();
}

std::vector<CheckId> Verifier::Impl::Add(std::vector<std::string> lines, IndexedCallback done,
                                         const CheckOptions& options) {
  auto call = std::make_shared<Call>();
  call->done = std::move(done);
  // Resolved once for the whole call and shared by its items, so a later change of the process's
  // settings does not affect checks already added.
  call->options = api::ResolveOptions(options, options_.defaults, settings);

  // Parsing needs no lock; the records are only read by this Verifier.
  std::vector<std::unique_ptr<Item>> parsed;
  parsed.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto item = std::make_unique<Item>();
    item->owner = this;
    item->index = i;
    item->line = std::move(lines[i]);
    item->call = call;
    item->record = std::make_unique<CM_email>(item->line.c_str(), 0, -1);
    // The item is on the heap, so this pointer stays right when its unique_ptr moves into `parsed`
    // and later into `items_`.
    item->record->user_value = reinterpret_cast<uintptr_t>(item.get());
    if (item->record->state.load() == Ready) {
      // A line without a readable address skips this and leaves `asked` empty, which gives its
      // result an empty address as well.
      item->asked = item->record->email;
      if (call->options.strict_local_parts) api::HoldToRfc5321(item->line, &item->asked, &item->strict_fault);
    }
    parsed.push_back(std::move(item));
  }

  std::vector<CheckId> ids;
  ids.reserve(parsed.size());
  {
    platform::MutexLock lock(&mu);
    // Ready records by domain, in the order each domain first appears.
    std::vector<std::pair<std::string, std::vector<Item*>>> by_domain;
    for (std::unique_ptr<Item>& item : parsed) {
      item->id = next_id_++;
      ids.push_back(item->id);
      ++pending_;
      CM_email& record = *item->record;
      if (!item->strict_fault.empty()) {
        Result result = BaseResult(*item);
        result.code = Code::kBadSyntax;
        result.reason = api::ReasonOf(result.code);
        result.comment = item->strict_fault;
        if (call->options.keep_log) result.log = item->strict_fault + "\n";
        // The delivery carries copies of what it needs, so the item is not put into `items_` and
        // goes away with `parsed`. Stop therefore returns false for such an id, though it counts
        // in `pending_` like the others.
        ready_.push_back(Delivery{call, item->index, item->id, std::move(result)});
        continue;
      }
      if (record.state.load() != Ready) {
        // No address in the line: the parse's result is the check's.
        Result result = BaseResult(*item);
        result.code = static_cast<Code>(record.result.load());
        result.reason = api::ReasonOf(result.code);
        result.comment = api::LibraryTextToUtf8(record.comment.load());
        if (call->options.keep_log) result.log = api::LibraryTextToUtf8(record.log.load());
        ready_.push_back(Delivery{call, item->index, item->id, std::move(result)});
        continue;
      }
      const char* at_domain = record.GetDomain();
      const std::string domain = platform::LowerAscii(at_domain != nullptr ? at_domain : "");
      auto it = std::find_if(by_domain.begin(), by_domain.end(),
                             [&](const auto& entry) { return entry.first == domain; });
      if (it == by_domain.end()) {
        by_domain.emplace_back(domain, std::vector<Item*>{});
        it = by_domain.end() - 1;
      }
      // The raw pointer is taken before ownership moves to `items_`, which keeps the item at the
      // same address.
      it->second.push_back(item.get());
      CheckId id = item->id;
      items_.emplace(id, std::move(item));
    }
    const size_t size = static_cast<size_t>(call->options.group_size);
    for (auto& [domain, members] : by_domain) {
      // Cuts a domain's members into groups of at most `size`: 250 members with size 100 give
      // groups of 100, 100 and 50.
      for (size_t first = 0; first < members.size(); first += size) {
        size_t last = std::min(members.size(), first + size);
        QueueGroup(std::vector<Item*>(members.begin() + static_cast<std::ptrdiff_t>(first),
                                      members.begin() + static_cast<std::ptrdiff_t>(last)),
                   call, false);
      }
    }
  }
  wake_.notify_all();
  return ids;
}

// `groups_` owns the group while `queued_` and the items hold plain pointers to it, so a group
// must leave `queued_`, and its items must drop it, before it is freed.
void Verifier::Impl::QueueGroup(std::vector<Item*> members, const std::shared_ptr<Call>& call,
                                bool front) {
  auto group = std::make_unique<Group>();
  group->items = std::move(members);
  group->call = call;
  for (Item* item : group->items) item->group = group.get();
  if (front) {
    queued_.push_front(group.get());
  } else {
    queued_.push_back(group.get());
  }
  groups_.push_back(std::move(group));
}

bool Verifier::Impl::Stop(CheckId id) {
  {
    platform::MutexLock lock(&mu);
    auto it = items_.find(id);
    // A second request for the same item is refused too, so true means that this call made the
    // request. The item is only marked here; the service thread acts on it.
    if (it == items_.end() || it->second->delivered || it->second->stop_requested) return false;
    it->second->stop_requested = true;
  }
  wake_.notify_all();
  return true;
}

void Verifier::Impl::StopAll() {
  {
    platform::MutexLock lock(&mu);
    for (auto& [id, item] : items_) {
      if (!item->delivered) item->stop_requested = true;
    }
  }
  wake_.notify_all();
}

void Verifier::Impl::StopQueued() {
  {
    platform::MutexLock lock(&mu);
    // Groups already running are not in `queued_`, so their items go on.
    for (Group* group : queued_) {
      for (Item* item : group->items) {
        if (!item->delivered) item->stop_requested = true;
      }
    }
  }
  wake_.notify_all();
}

size_t Verifier::Impl::Pending() const {
  platform::MutexLock lock(&mu);
  return pending_;
}

void Verifier::Impl::WaitIdle() {
  platform::MutexLock lock(&mu);
  // `pending_` drops only after an item's callback has returned, so a callback that calls WaitIdle
  // would wait for itself forever.
  mu.Wait(idle_, [this]() REQUIRES(mu) { return pending_ == 0; });
}

Result Verifier::Impl::BaseResult(const Item& item) const {
  Result result;
  result.line = item.line;
  result.address = item.asked;
  return result;
}

// ---- the public face ----

Verifier::Verifier(VerifierOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where Impl is a complete type, as the unique_ptr needs to destroy it.
Verifier::~Verifier() = default;

CheckId Verifier::Submit(std::string line, ResultCallback done, const CheckOptions& options) {
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  // One line gives exactly one id, so front() is valid.
  return SubmitAll(std::move(lines), std::move(done), options).front();
}

std::vector<CheckId> Verifier::SubmitAll(std::vector<std::string> lines, ResultCallback done,
                                         const CheckOptions& options) {
  return impl_->Add(
      std::move(lines),
      [done = std::move(done)](size_t, CheckId id, const Result& result) {
        // An empty callback is allowed: the check runs and its result is dropped.
        if (done) done(id, result);
      },
      options);
}

std::future<Result> Verifier::Check(std::string line, const CheckOptions& options) {
  std::vector<std::string> lines;
  lines.push_back(std::move(line));
  return std::move(CheckAll(std::move(lines), options).front());
}

std::vector<std::future<Result>> Verifier::CheckAll(std::vector<std::string> lines,
                                                    const CheckOptions& options) {
  // Sized before `lines` is moved away. The callback shares ownership, so the promises outlive
  // this function; the line's index picks the promise, and as each check reports once, no promise
  // is set twice.
  auto promises = std::make_shared<std::vector<std::promise<Result>>>(lines.size());
  std::vector<std::future<Result>> futures;
  futures.reserve(lines.size());
  for (std::promise<Result>& promise : *promises) futures.push_back(promise.get_future());
  impl_->Add(
      std::move(lines),
      [promises](size_t index, CheckId, const Result& result) { (*promises)[index].set_value(result); },
      options);
  return futures;
}

bool Verifier::Stop(CheckId id) { return impl_->Stop(id); }
void Verifier::StopAll() { impl_->StopAll(); }
void Verifier::StopQueued() { impl_->StopQueued(); }
size_t Verifier::Pending() const { return impl_->Pending(); }
void Verifier::WaitIdle() { impl_->WaitIdle(); }

}  // namespace orblib
