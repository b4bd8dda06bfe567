// The verification worker: start, the thread's body, notifications, stops.
#include "engine/verify_email.h"

#include <cstring>
#include <new>
#include <system_error>

#include "frame/globals.h"
#include "frame/messages.h"
#include "orblib/email.h"
#include "platform/bounded_text.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "verdict/features.h"

namespace {

// Runs one check on a worker thread and hands its outcome to the record's slot table. Begin copies
// the table into `work`, starts the thread and then opens the `started_` gate; WorkerMain resolves
// the relays, runs the dialogues on those copies, stores `result`, and Finish writes the slots and
// sends the final notification. A stop at any step diverts the worker to Cleanup, which reports
// nothing. `lock` serialises notifications, stops and the final step, while the reference count
// keeps the engine alive until both the record and the worker have let go.
constexpr uint32_t kMsgFoundRelays = 465;  // "Found %i relay(s)"
constexpr int kMessageSize = 1000;
constexpr int kRelayLineSize = 2000;

// The outcome of one slot by what the walk left in it. The master always
// gets a result; an invited address that was never answered stays unchecked.
int32_t MapCode(int32_t walk_code, bool is_master) {
  switch (walk_code) {
    case SMTPClient::kMailboxMissing: return NotExistSmtp;
    case SMTPClient::kMailboxExists: return Exist;
    case SMTPClient::kMailboxUndetermined:
    case VerifyEmail::kRefusedSession: return Unknown;
    // kMailboxFailed has the same value, -1, so a question that lost its session lands here too.
    // The master must not keep -1, because `result` uses that value for "no outcome" and
    // IsFinished would stay 0.
    default: return is_master ? Unknown : -1;  // kNotAsked
  }
}

std::atomic<int> live_engines{0};
std::atomic<int> failing_thread_starts{0};

// Consumes one failure the tests asked for, if any is left.
bool TakeInjectedThreadFailure() {
  int left = failing_thread_starts.load(std::memory_order_acquire);
  while (left > 0) {
    // A failed exchange reloads `left`, so the loop tests the fresh count again and concurrent
    // callers cannot take it below zero.
    if (failing_thread_starts.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

int VerifyEmail::LiveCount() { return live_engines.load(std::memory_order_acquire); }

void VerifyEmail::FailThreadStartsForTesting(int count) {
  failing_thread_starts.store(count > 0 ? count : 0, std::memory_order_release);
}

VerifyEmail::VerifyEmail()
    : check_settings(settings),
      verdict_features(verdict::Features()),
      thread(),
      slot_count(0),
      slots(nullptr),
      callback(nullptr),
      current(nullptr),
      master(nullptr),
      result(-1),
      stopped(0) {
  sender[0] = '\0';
  own_domain[0] = '\0';
  dns_text[0] = '\0';
  // Both clients get a pointer to this engine's own copy, so changes a host makes to
  // `check_settings` before Begin are seen by them.
  UseSettings(&check_settings);
  smtp.UseSettings(&check_settings);
  live_engines.fetch_add(1, std::memory_order_acq_rel);
}

VerifyEmail::~VerifyEmail() {
  // Only the last reference gets here: no worker runs and none will.
  if (thread.joinable()) thread.detach();
  live_engines.fetch_sub(1, std::memory_order_acq_rel);
}

void VerifyEmail::Delete(VerifyEmail* engine) {
  if (engine == nullptr) return;
  // A detached engine needs no lock: nothing can reach a record through it
  // any more. This keeps Delete safe under a record's lock.
  if (engine->attached_.load(std::memory_order_acquire)) engine->HardStop();
  engine->Unref();
}

void VerifyEmail::Unref() {
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // The count starts at 1 for the record, and Begin adds one for the worker.
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int VerifyEmail::Begin(NotifyCallback notify_fn, const char* sender_text,
                       const char* own_domain_text, const char* primary_dns_text,
                       const char* secondary_dns_text, int dont_use_cache_flag, int count,
                       BulkSlot* table) {
  // One check per engine: once started, a worker exists or has been.
  if (started_.load(std::memory_order_acquire)) return 0;
  if (table == nullptr || count <= 0) return 0;

  try {
    // The addresses are copied as strings because the worker may outlive the record that owns the
    // originals. If memory runs out, Begin returns 0 before any thread exists.
    work.assign(static_cast<size_t>(count), Work{});
    for (int i = 0; i < count; ++i) {
      table[i].code = -1;
      if (table[i].reply != nullptr) table[i].reply[0] = '\0';
      Work& w = work[static_cast<size_t>(i)];
      w.owner = table[i].owner;
      w.address = table[i].address != nullptr ? table[i].address : "";
      w.reply[0] = '\0';
      w.code = -1;
      w.exchanger[0] = '\0';
      w.server_reply[0] = '\0';
    }
  } catch (const std::bad_alloc&) {
    work.clear();
    return 0;
  }
  slot_count = count;
  slots = table;
  begin_tick = platform::TickCount();
  callback = notify_fn;
  master = table[0].owner;
  current = nullptr;
  Init(primary_dns_text, secondary_dns_text, &VerifyEmail::OnClientLog, this,
       dont_use_cache_flag);
  platform::CopyBounded(sender, sender_text);
  platform::CopyBounded(own_domain, own_domain_text);

  attached_.store(callback != nullptr, std::memory_order_release);
  // Taken before the thread starts, so that the worker's closing Unref always has a reference to
  // drop.
  Ref();  // the worker's own reference
  try {
    if (!TakeInjectedThreadFailure()) thread.Start(&VerifyEmail::WorkerMain, this);
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  if (!thread.joinable()) {
    // The caller still holds its own reference, so this goes from 2 to 1 and cannot free the
    // engine. `started_` stays false, which lets Begin be called again.
    refs_.fetch_sub(1, std::memory_order_relaxed);
    callback = nullptr;
    attached_.store(false, std::memory_order_release);
    return 0;
  }
  // Must come before `started_`: a quick worker could otherwise finish and clear `running_`, only
  // for this store to set it back to true for good.
  running_.store(true, std::memory_order_release);
  started_.store(true, std::memory_order_release);
  started_.notify_all();
  return 1;
}

bool VerifyEmail::WaitForStart() {
  started_.wait(false, std::memory_order_acquire);
  return !Stopped();
}

void VerifyEmail::WorkerMain(VerifyEmail* engine) {
  VerifyEmail& e = *engine;
  e.result.store(-1, std::memory_order_release);
  if (!e.WaitForStart()) {
    e.Cleanup();
    e.Unref();
    return;
  }

  int n = e.Resolve(e.work[0].address.c_str(), e.dns_text);
  if (e.Stopped()) {
    e.Cleanup();
    e.Unref();
    return;
  }

  int32_t outcome;
  if (n > 0) {
    e.ReportRelays();
    if (!e.Stopped()) e.RunDialogues();
    if (e.Stopped()) {
      e.Cleanup();
      e.Unref();
      return;
    }
    // Only index 0 maps as the master. In a group of two where neither address was answered, the
    // codes become Unknown and -1.
    for (size_t i = 0; i < e.work.size(); ++i) {
      Work& w = e.work[i];
      w.code = MapCode(w.code, i == 0);
      if (w.verdict.reason == 0) w.verdict.SetReason(verdict::Reason::kMxUnreachable);
    }
    outcome = e.work[0].code;
    e.DNSClient::Release();
  } else if (n == 0) {
    // Only the master's domain was resolved, yet its negative answer is given to every slot of the
    // group.
    for (Work& w : e.work) {
      platform::CopyBounded(w.reply, e.dns_text);
      w.code = NotExistDns;
      w.verdict.Clear();
      w.verdict.reason = e.dns_reason != 0 ? e.dns_reason : static_cast<int32_t>(verdict::Reason::kNoDomain);
    }
    outcome = NotExistDns;
  } else {
    // A failed lookup proves nothing about the addresses: the master gets Unknown with the DNS
    // text, and the invited slots stay at -1, not checked.
    platform::CopyBounded(e.work[0].reply, e.dns_text);
    e.work[0].code = Unknown;
    e.work[0].verdict.Clear();
    e.work[0].verdict.reason =
        e.dns_reason != 0 ? e.dns_reason : static_cast<int32_t>(verdict::Reason::kDnsFailure);
    for (size_t i = 1; i < e.work.size(); ++i) e.work[i].code = -1;
    outcome = Unknown;
  }
  // Stored before Finish clears `running_`, since IsFinished needs both and NotifyLocked relies on
  // it to send the final flag.
  e.result.store(outcome, std::memory_order_release);

  if (e.Stopped()) {
    e.Cleanup();
  } else {
    e.Finish();
  }
  // From here on the worker touches nothing but its own reference.
  e.Unref();
}

void VerifyEmail::Finish() {
  platform::RecursiveMutexLock guard(&lock);
  if (thread.joinable()) thread.detach();
  running_.store(false, std::memory_order_release);
  // Tested under the lock that HardStop also takes: a hard stop that came first has cleared
  // `callback`, and the record's table is then left untouched.
  if (callback != nullptr && !Stopped()) {
    for (int i = 0; i < slot_count; ++i) {
      const Work& w = work[static_cast<size_t>(i)];
      slots[i].code = w.code;
      slots[i].verdict = w.verdict;
      if (slots[i].reply != nullptr) platform::CopyBounded({slots[i].reply, BulkSlot::kReplySize}, w.reply);
    }
    // Detached before the record hears of it: once the record is Complete it
    // may end this engine at once, under its own lock.
    attached_.store(false, std::memory_order_release);
    // With `running_` false and `result` set, this takes the finished branch and reaches the
    // master alone, after all slots are filled.
    NotifyLocked("");
  }
  attached_.store(false, std::memory_order_release);
  callback = nullptr;
}

// Leaves `callback` and `attached_` as they are, so after a soft stop Delete still goes through
// HardStop to detach the record.
void VerifyEmail::Cleanup() {
  platform::RecursiveMutexLock guard(&lock);
  if (thread.joinable()) thread.detach();
  running_.store(false, std::memory_order_release);
  DNSClient::Release();
  smtp.Disconnect();
}

void VerifyEmail::Notify(const char* text) {
  platform::RecursiveMutexLock guard(&lock);
  NotifyLocked(text);
}

void VerifyEmail::NotifyLocked(const char* text) {
  if (callback == nullptr || Stopped()) return;
  // Tested first, so the final notification goes to the master whatever `current` holds, and
  // `text` is dropped.
  if (IsFinished()) {
    callback(master, 1, "");
  } else if (current != nullptr) {
    callback(current, 0, text);
  } else {
    for (const Work& w : work) callback(w.owner, 0, text);
  }
}

void VerifyEmail::OnClientLog(void* engine, int32_t /*code*/, const char* text) {
  if (engine != nullptr) static_cast<VerifyEmail*>(engine)->Notify(text);
}

void VerifyEmail::ReportRelays() {
  char format[kMessageSize] = "";
  LoadMessage(kMsgFoundRelays, format, kMessageSize);
  char line[kRelayLineSize];
  platform::FormatText(line, kRelayLineSize, format, relay_count);
  platform::AppendBounded(line, " (");
  for (int i = 0; i < relay_count; ++i) {
    if (i > 0) platform::AppendBounded(line, ", ");
    platform::AppendBounded(line, relays[i]);
    // Large enough for any 32-bit value: " [-2147483648]" takes 14 characters plus the NUL.
    char pref[16];
    platform::FormatText(pref, sizeof(pref), " [%i]", static_cast<int>(relay_prefs[i]));
    platform::AppendBounded(line, pref);
  }
  platform::AppendBounded(line, ")");
  // `current` is still null here, so every record of the group gets the line. Two relays give, for
  // example, "Found 2 relay(s) (mx1 [10], mx2 [20])".
  Notify(line);
}

void VerifyEmail::SignalStop() {
  platform::RecursiveMutexLock guard(&lock);
  // Set before the connections are shut, so a worker whose blocking call returns early finds the
  // flag and does not take it for an ordinary network failure.
  stopped.store(1, std::memory_order_release);
  DNSClient::Stop();
  smtp.Abort();
}

void VerifyEmail::HardStop() {
  platform::RecursiveMutexLock guard(&lock);
  // Taking the lock first means a callback running on another thread has returned by now, and none
  // can start afterwards.
  callback = nullptr;
  attached_.store(false, std::memory_order_release);
  if (running_.load(std::memory_order_acquire) || thread.joinable()) {
    // The worker is not killed: the flags and the shut connections make
    // every step return, and it leaves through Cleanup on its own thread.
    stopped.store(1, std::memory_order_release);
    DNSClient::Stop();
    smtp.Abort();
    if (thread.joinable()) thread.detach();
    running_.store(false, std::memory_order_release);
  }
}

int VerifyEmail::IsRunning() const { return running_.load(std::memory_order_acquire) ? 1 : 0; }

int VerifyEmail::IsFinished() const {
  // `running_` is read before `result`, the reverse of the order in which the worker writes them,
  // so seeing it cleared by Finish guarantees that the outcome is visible. An engine that never
  // started yields 0 because `result` is still -1.
  return (!running_.load(std::memory_order_acquire) &&
          result.load(std::memory_order_acquire) != -1)
             ? 1
             : 0;
}
