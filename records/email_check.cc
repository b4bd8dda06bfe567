// The check lifecycle of CM_email: start (alone or as a group's master),
// the engine's notifications, soft and hard stops, the time-out, reading the
// result, returning to the unchecked state, clearing.
//
// Lock order. A notification arrives on the worker with the engine's lock
// held and takes the record's lock. So no record operation here waits for an
// engine's lock while it holds a record's lock: a stop decides under the
// record's lock, drops it, stops the engine, and re-checks the state after.
// Records never nest their locks either: the master's final notification and
// its stop update each member under that member's lock alone. (Records are
// regrouped from check to check, so a nested master-then-member order would
// flip between two records over time.)
//
// Readers. `state`, `result`, `log` and `comment` are atomics; a text that a
// check replaces is retired, not freed, so a pointer a polling thread loaded
// stays valid (see free_retired for when retired texts go).
#include <cstring>
#include <string>
#include <new>
#include <strings.h>
#include <vector>

#include "engine/bulk_slot.h"
#include "engine/verify_email.h"
#include "frame/globals.h"
#include "frame/messages.h"
#include "orblib/email.h"
#include "platform/clock.h"
#include "verdict/reason.h"

struct CM_email::RetiredText {
  char* text;
  RetiredText* next;
};

namespace {

constexpr uint32_t kMsgThreadFailure = 475;  // "Can't create thread. System busy."
constexpr uint32_t kMsgTimeoutComment = 476; // "Timeout, checking fail."
constexpr uint32_t kMsgTimeoutLog = 477;     // "------\r\nTimeout."
constexpr uint32_t kMsgResultBase = 481;     // result r is 481 + r
constexpr int kThreadFailureSize = 200;
constexpr int kTimeoutTextSize = 299;
constexpr int kResultCapacity = CM_email::kResultTextSize;
constexpr uint64_t kMsPerMinute = 60000;

using Guard = std::lock_guard<std::recursive_mutex>;

char* CopyText(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// `record`'s domain (the text after its first "@"), read under its own lock.
std::string DomainOf(CM_email* record) {
  Guard guard(record->lock);
  const char* domain = record->GetDomain();
  return domain != nullptr ? domain : "";
}

// A group is one SMTP session at the master's exchangers, so every entry
// must be another record of the master's domain (DNS names compare without
// case). A null entry, the master itself or a record of another domain
// would have the group cut short there or asked at the wrong exchangers.
bool IsGroupOf(CM_email* master, int count, CM_email** records) {
  const std::string domain = DomainOf(master);
  if (domain.empty()) return false;
  for (int i = 0; i < count; ++i) {
    CM_email* member = records[i];
    if (member == nullptr || member == master) return false;
    if (strcasecmp(DomainOf(member).c_str(), domain.c_str()) != 0) return false;
  }
  return true;
}

}  // namespace

void NotifyRecord(CM_email* record, int final_flag, const char* text) {
  if (record != nullptr) record->notify(final_flag, text);
}

CM_email::~CM_email() {
  Clear();
  free_retired();
  delete verdict_;
}

// ---- texts ----

void CM_email::retire_text(char* text) {
  if (text == nullptr) return;
  RetiredText* node = new (std::nothrow) RetiredText{text, retired_texts};
  // Without memory for the note the text is kept for good rather than freed
  // under a reader.
  if (node != nullptr) retired_texts = node;
}

void CM_email::free_retired() {
  Guard guard(lock);
  while (retired_texts != nullptr) {
    RetiredText* node = retired_texts;
    retired_texts = node->next;
    delete[] node->text;
    delete node;
  }
}

void CM_email::replace_text(std::atomic<char*>& field, char* fresh) {
  Guard guard(lock);
  retire_text(field.exchange(fresh));
}

void CM_email::add_line_to_log(const char* text) {
  if (text == nullptr || text[0] == '\0') return;
  Guard guard(lock);
  const char* old = log.load();
  size_t old_len = old != nullptr ? std::strlen(old) : 0;
  size_t text_len = std::strlen(text);
  char* fresh = new (std::nothrow) char[old_len + text_len + 3];
  if (fresh == nullptr) return;  // the line is lost, the log stays whole
  if (old_len > 0) std::memcpy(fresh, old, old_len);
  std::memcpy(fresh + old_len, text, text_len);
  std::memcpy(fresh + old_len + text_len, "\r\n", 3);
  replace_text(log, fresh);
}

void CM_email::thread_failure() {
  char text[kThreadFailureSize] = "";
  LoadMessage(kMsgThreadFailure, text, kThreadFailureSize);
  Guard guard(lock);
  replace_text(log, CopyText(text));
  replace_text(comment, CopyText(text));
}

// ---- slot table and engine ----

int CM_email::allocBe(int count, CM_email** records) {
  if (slots != nullptr) freeBe();
  slot_count = 0;
  if (count < 0 || (count > 0 && records == nullptr)) return 0;
  BulkSlot* table = new (std::nothrow) BulkSlot[static_cast<size_t>(count) + 1];
  if (table == nullptr) return 0;
  for (int i = 0; i <= count; ++i) {
    CM_email* owner = i == 0 ? this : records[i - 1];
    table[i].owner = owner;
    table[i].address = owner->email;
    table[i].code = -1;
    table[i].reply = new (std::nothrow) char[BulkSlot::kReplySize];
    if (table[i].reply == nullptr) {
      for (int j = 0; j < i; ++j) delete[] table[j].reply;
      delete[] table;
      return 0;
    }
    table[i].reply[0] = '\0';
  }
  slots = table;
  slot_count = count + 1;
  return 1;
}

void CM_email::freeBe() {
  Guard guard(lock);
  if (slots != nullptr) {
    for (int i = 0; i < slot_count; ++i) delete[] slots[i].reply;
    delete[] slots;
  }
  slots = nullptr;
  slot_count = 0;
}

void CM_email::release_ve() {
  Guard guard(lock);
  if (engine == nullptr || state == Checking) return;
  // The engine of a finished or stopped check is detached, so this takes no
  // engine lock (it may run under the record's lock, even on a worker).
  VerifyEmail::Delete(engine);
  engine = nullptr;
}

void CM_email::release_check_resources() {
  release_ve();
  freeBe();
  free_retired();
}

bool CM_email::begin_engine() {
  return engine->Begin(&NotifyRecord, settings.YourEmail, settings.YourDomain, settings.PrimaryDNS,
                       settings.SecondaryDNS, settings.DontUseCache, slot_count, slots);
}

void CM_email::fail_to_start() {
  release_ve();
  freeBe();
  thread_failure();
  set_reason(static_cast<int32_t>(verdict::Reason::kStartFailure));
  result = Unknown;
  check_done = 1;
  state = Complete;
}

void CM_email::detach_stale_engine() {
  VerifyEmail* stale = nullptr;
  {
    Guard guard(lock);
    if (engine == nullptr || state == Checking || !engine->IsAttached()) return;
    stale = engine;
    stale->Ref();
  }
  stale->HardStop();
  stale->Unref();
  std::vector<CM_email*> members;
  {
    Guard guard(lock);
    try {
      for (int i = 1; i < slot_count; ++i) members.push_back(slots[i].owner);
    } catch (const std::bad_alloc&) {
      members.clear();
    }
  }
  for (CM_email* member : members) {
    if (member != nullptr) member->reset_by(this);
  }
}

// ---- starting ----

void CM_email::CheckEmail() {
  detach_stale_engine();
  Guard guard(lock);
  if (state != Ready) return;
  release_check_resources();
  start_tick = platform::TickCount();
  engine = new (std::nothrow) VerifyEmail();
  master = nullptr;
  if (line_no != -1) logs_off = settings.LogsOff;
  // The lock is held across Begin and the change of state: the worker's first
  // lines wait for it and so find the record Checking.
  int started = engine != nullptr && allocBe(0, nullptr) && begin_engine();
  if (started) {
    state = Checking;
    return;
  }
  fail_to_start();
}

int CM_email::InviteByMaster(CM_email* by_master) {
  Guard guard(lock);
  if (state != Ready || by_master == nullptr || by_master == this) return 0;
  free_retired();
  logs_off = settings.LogsOff;
  master = by_master;
  state = Checking;
  return 1;
}

int CM_email::CheckBulkEmail(int count, CM_email** records) {
  detach_stale_engine();
  if (state != Ready) return 0;
  if (records != nullptr && count > 0 && !IsGroupOf(this, count, records)) return kBulkRefused;
  {
    Guard guard(lock);
    if (state != Ready) return 0;
    release_check_resources();
    logs_off = settings.LogsOff;
    master = nullptr;
  }

  // Invite without holding this record's lock (records never nest locks).
  int invited = 0;
  if (records != nullptr) {
    while (invited < count) {
      CM_email* member = records[invited];
      if (member == nullptr || member == this || !member->InviteByMaster(this)) break;
      ++invited;
    }
  }
  if (invited == 0) {
    CheckEmail();
    return 1;
  }

  bool alone = false;
  {
    Guard guard(lock);
    if (state != Ready) {
      // Another thread started this record meanwhile: the group goes back.
    } else if (!allocBe(invited, records)) {
      alone = true;
    } else {
      start_tick = platform::TickCount();
      engine = new (std::nothrow) VerifyEmail();
      if (engine != nullptr && begin_engine()) {
        state = Checking;
        return invited;
      }
      fail_to_start();
    }
  }
  for (int i = 0; i < invited; ++i) records[i]->reset_by(this);
  if (alone) {
    CheckEmail();
    return 1;
  }
  return 0;
}

// ---- notifications ----

void CM_email::notify(int final_flag, const char* text) {
  bool deliver_results;
  bool master_logs_off;
  {
    Guard guard(lock);
    if (state != Checking) return;
    if (!logs_off) add_line_to_log(text);
    deliver_results = final_flag != 0 && master == nullptr;
    master_logs_off = logs_off != 0;
  }
  if (!deliver_results) return;

  // The caller (the worker) holds the engine's lock, so no stop can change
  // this record meanwhile, and while it is Checking nothing frees its table.
  // The members come first and this record last: once it is Complete the
  // host may free the table.
  for (int i = 1; i < slot_count; ++i) {
    const BulkSlot& slot = slots[i];
    if (slot.owner == nullptr) continue;
    if (slot.code == -1) {
      slot.owner->reset_by(this);
    } else {
      slot.owner->complete_by(this, slot, !master_logs_off);
    }
  }
  if (slot_count > 0) complete_by(nullptr, slots[0], !master_logs_off);
}

void CM_email::complete_by(CM_email* by_master, const BulkSlot& slot, bool add_reply_to_log) {
  Guard guard(lock);
  if (state != Checking || master != by_master) return;
  replace_text(comment, CopyText(slot.reply));
  if (add_reply_to_log) add_line_to_log(slot.reply);
  set_verdict(slot.verdict);
  // The master always gets a result (the worker never leaves it at -1).
  result = slot.code >= 0 ? slot.code : static_cast<int32_t>(Unknown);
  check_done = 1;
  state = Complete;  // last: a poller that sees Complete sees the rest
}

void CM_email::reset_by(CM_email* by_master) {
  Guard guard(lock);
  if (state != Checking || master == nullptr || master != by_master) return;
  // Back to how the line's parse left it. The address texts are not parsed
  // again: the line is the same, so the parse would give the same address,
  // and this may run on a worker while a host thread reads `email`.
  master = nullptr;
  replace_text(log, nullptr);
  replace_text(comment, nullptr);
  release_ve();
  freeBe();
  clear_verdict();
  result = Unknown;
  check_done = 0;
  tag = -1;
  state = Ready;
}

void CM_email::ResetByMaster() { reset_by(master.load()); }

// ---- stops and the time-out ----

bool CM_email::stop_check(int flag, bool timed_out) {
  VerifyEmail* stopping = nullptr;
  {
    Guard guard(lock);
    if (state != Checking || master != nullptr) return false;
    stopping = engine;
    if (stopping != nullptr) stopping->Ref();
  }
  if (stopping != nullptr) {
    stopping->HardStop();  // no record lock held here
    stopping->Unref();
  }

  char timeout_log[kTimeoutTextSize + 1] = "";
  char timeout_comment[kTimeoutTextSize + 1] = "";
  if (timed_out) {
    LoadMessage(kMsgTimeoutLog, timeout_log, kTimeoutTextSize);
    LoadMessage(kMsgTimeoutComment, timeout_comment, kTimeoutTextSize);
  }

  std::vector<CM_email*> members;
  {
    Guard guard(lock);
    // A final notification that came in first has completed the record.
    if (state != Checking || master != nullptr) return false;
    try {
      for (int i = 1; i < slot_count; ++i) members.push_back(slots[i].owner);
    } catch (const std::bad_alloc&) {
      // Rare: reset them here, nesting the locks this once.
      for (int i = 1; i < slot_count; ++i) slots[i].owner->reset_by(this);
      members.clear();
    }
    if (flag != 0) {
      if (timed_out) {
        if (!logs_off) add_line_to_log(timeout_log);
        replace_text(comment, CopyText(timeout_comment));
        check_done = 1;
      }
      set_reason(static_cast<int32_t>(timed_out ? verdict::Reason::kCheckTimeout : verdict::Reason::kStopped));
      result = Unknown;
      state = Complete;
    } else {
      replace_text(log, nullptr);
      replace_text(comment, nullptr);
      state = Ready;
    }
  }
  for (CM_email* member : members) {
    if (member != nullptr) member->reset_by(this);
  }
  return true;
}

void CM_email::StopCheck(int flag) { stop_check(flag, false); }

void CM_email::LightStopCheck() {
  VerifyEmail* stopping = nullptr;
  {
    Guard guard(lock);
    if (state != Checking || master != nullptr || engine == nullptr) return;
    stopping = engine;
    stopping->Ref();
  }
  stopping->SignalStop();
  stopping->Unref();
}

int CM_email::IsNotStoped() {
  Guard guard(lock);
  if (state != Checking || master != nullptr || engine == nullptr) return 0;
  return engine->IsRunning();  // takes no engine lock
}

int CM_email::IsCheckComplete(int flag) {
  if (flag != 0) {
    bool timed_out = false;
    {
      Guard guard(lock);
      int32_t minutes = settings.Timeout;
      if (state == Checking && master == nullptr && minutes > 0) {
        // Unsigned 32-bit difference: the wrap of the tick counter is harmless.
        uint32_t elapsed = platform::TickCount() - start_tick;
        timed_out = static_cast<uint64_t>(elapsed) > static_cast<uint64_t>(minutes) * kMsPerMinute;
      }
    }
    if (timed_out) stop_check(1, true);
  }
  return state == Complete ? 1 : 0;
}

int CM_email::IsMaster() { return (state == Checking && master == nullptr) ? 1 : 0; }

// ---- results and resets ----

void CM_email::GetResultStr(char* out, int size) {
  if (out == nullptr || size <= 0) return;
  out[0] = '\0';
  detach_stale_engine();
  Guard guard(lock);
  if (state != Complete) return;
  LoadMessage(kMsgResultBase + static_cast<uint32_t>(result.load()), out,
              size < kResultCapacity ? size : kResultCapacity);
  release_check_resources();
}

void CM_email::MarkAsUnchecked() {
  detach_stale_engine();
  Guard guard(lock);
  if (state != Complete) return;
  release_check_resources();
  char* kept_line = raw_line;  // kept, not copied: init must not free it
  raw_line = nullptr;
  int kept_csv = csv_form;
  int kept_line_no = line_no;
  init();
  line_no = kept_line_no;
  tag = -1;
  if (kept_line != nullptr) SetEmail(kept_line, kept_csv, kept_line_no);
  delete[] kept_line;
}

void CM_email::Clear() {
  stop_check(0, false);
  // A member of a group that still runs: stop the whole group, so that its
  // worker never reports to a record being cleared or destroyed.
  CM_email* group_master = nullptr;
  {
    Guard guard(lock);
    if (state == Checking) group_master = master.load();
  }
  if (group_master != nullptr) group_master->stop_check(0, false);
  detach_stale_engine();

  Guard guard(lock);
  // Whatever engine is left is detached by now (the stops above), or is the
  // finished engine of an earlier check.
  VerifyEmail::Delete(engine);
  engine = nullptr;
  freeBe();
  free_retired();
  init();
}
