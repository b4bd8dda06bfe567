// VerifyEmail: the engine of one check. It is a DNSClient (the resolver's
// state and relay table come first) with an SMTPClient and a worker thread.
//
// The worker asks the DNS part for the relays of the master's domain, lets
// the driver (RunDialogues) hold the SMTP dialogues for every address of the
// group, maps the outcomes to EmailResult values, and reports through the
// record's NotifyCallback: log lines while it works, then one final
// notification once the results are in the record's slot table.
//
// Lifetime. A record creates its engine with `new`, and ends it with
// VerifyEmail::Delete, never with `delete`: a stopped worker may still be on
// its way out, and it holds a reference of its own, so the engine's memory
// lives until the worker has left. After a hard stop the worker touches no
// record and no record-owned memory: it works on copies of the addresses and
// fills the record's slots only in its final, locked step, and only while it
// is still attached.
//
// Locks. `lock` is held for every notification, around the callback, so the
// engine's lock always comes before a record's. A record must therefore never
// wait for this lock while holding its own: Begin, IsRunning and Delete of a
// detached engine take no lock; SignalStop and HardStop do.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_client.h"
#include "engine/bulk_slot.h"
#include "engine/worker_thread.h"
#include "orblib/settings.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "smtp/smtp_client.h"

class VerifyEmail : public DNSClient {
 public:
  static constexpr int kTextSize = 300;         // sender, own_domain, relay names
  static constexpr int kDnsTextSize = DNSClient::kResultTextSize;  // 1200

  VerifyEmail();
  VerifyEmail(const VerifyEmail&) = delete;
  VerifyEmail& operator=(const VerifyEmail&) = delete;

  // Ends the record's ownership: a hard stop (unless the engine is already
  // detached), then the record's reference goes. Null is ignored.
  static void Delete(VerifyEmail* engine);
  // A short-lived extra reference, for a caller that must use the engine
  // after dropping the lock that kept it alive. The last Unref frees it.
  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  // Engines that exist right now, in the whole process (for leak checks).
  static int LiveCount();
  // Test hook: the next `count` thread creations of Begin fail, as they do
  // when the system has no thread to give.
  static void FailThreadStartsForTesting(int count);

  // Starts the worker. Returns 1 when it runs, 0 when nothing was started: a
  // worker already exists, the table is null or empty, or no thread could be
  // made. Takes no lock; the caller may hold its record's lock, and the
  // worker's notifications then wait for it. (It sets the members `lock`
  // guards without it: before the worker exists no other thread reads them.)
  int Begin(NotifyCallback callback, const char* sender, const char* own_domain,
            const char* primary_dns, const char* secondary_dns, int dont_use_cache,
            int count, BulkSlot* table) NO_THREAD_SAFETY_ANALYSIS;
  // Soft stop: sets the stop flags and shuts both connections; every blocking
  // call of the worker returns and it leaves without a result. Does not wait.
  void SignalStop() EXCLUDES(lock);
  // Hard stop: from now on no notification reaches any record, the worker is
  // told to leave, and IsRunning is 0. Does not wait for the worker.
  void HardStop() EXCLUDES(lock);
  // 1 while a worker exists and has not cleaned up.
  int IsRunning() const;
  // 1 when no worker runs and the check has an outcome.
  int IsFinished() const;
  // True until the hard stop or the final step detaches the callback.
  bool IsAttached() const { return attached_.load(std::memory_order_acquire); }

  // Delivers one line (or, once finished, the final notification) under the
  // lock: to the record being asked when there is one, else to every record
  // of the group, slot 0 first.
  void Notify(const char* text) EXCLUDES(lock);
  void NotifyLocked(const char* text) REQUIRES(lock);
  // The log callback of the DNS part and of the SMTP client.
  static void OnClientLog(void* engine, int32_t code, const char* text);

  // Worker steps (public for the tests that drive them one by one).
  static void WorkerMain(VerifyEmail* engine);
  void ReportRelays();
  void RunDialogues();
  // How long the end of a session may wait for the RSET reply: what is left
  // of the check's Timeout, less a margin for the final step, so that the
  // answers already read are delivered before the check times out.
  uint32_t EndOfSessionWaitMs() const;

  // What the walk over the relays leaves in a Work's `code` before the
  // worker maps it to an EmailResult: the answer of CheckMailbox
  // (SMTPClient::kMailboxExists, kMailboxMissing, kMailboxUndetermined,
  // kMailboxFailed), kRefusedSession for every address when the relay
  // refused the session, or kNotAsked.
  static constexpr int32_t kNotAsked = -1;
  static constexpr int32_t kRefusedSession = 3;
  static_assert(kRefusedSession != SMTPClient::kMailboxExists &&
                    kRefusedSession != SMTPClient::kMailboxMissing &&
                    kRefusedSession != SMTPClient::kMailboxUndetermined &&
                    kRefusedSession != SMTPClient::kMailboxFailed,
                "a refused session must not read as any answer to a question");
  static_assert(kNotAsked == SMTPClient::kMailboxFailed,
                "a question that lost the session leaves its address not asked");

  // The engine's own copy of one slot: the worker reads and writes only
  // these, and copies them into the record's table in its final step.
  struct Work {
    CM_email* owner;
    std::string address;
    char reply[BulkSlot::kReplySize];
    int32_t code;
    // Once the walk has an answer for this address: the exchanger that gave
    // it and its reply as said (`reply` then holds both, as the record's
    // comment). Empty when no exchanger answered.
    char exchanger[kTextSize];
    char server_reply[BulkSlot::kReplySize];
    verdict::VerdictInfo verdict;
  };
  // After `slot` was accepted: unless an earlier check knows the answer (the
  // catch-all cache), asks the exchanger for a mailbox that cannot exist, when
  // `may_ask` (once per domain in a session). Sets the slot's catch-all flag
  // and reason. False when the connection was lost on the way.
  bool ProbeCatchAll(Work& slot, const char* relay, bool may_ask);
  // The probe address of each domain of the group whose catch-all answer at
  // `relay` is not known yet, made before the session so that a pipelining
  // session sends the probes with the group (their replies are then used
  // only for the domains that ProbeSession asks about).
  void PlanProbes(const char* relay);
  std::vector<std::pair<std::string, std::string>> planned_probes;  // (domain, probe address)
  // The probes of a session whose questions ended with slot `last_asked`,
  // and the catch-all marks they give. False when the session is gone.
  bool ProbeSession(int last_asked, const char* relay);

  // The settings this check reads, taken from the process's settings when
  // the engine is made; a host may change the copy before Begin (per-check
  // options). The DNS part and the SMTP client read this copy, never the
  // process's settings, so a change to those during a check does not reach it.
  CM_settings check_settings;
  // The verdict features of this check (verdict/features.h), taken from the
  // process's when the engine is made; a host may change them before Begin.
  uint32_t verdict_features;
  SMTPClient smtp;
  WorkerThread thread;               // the worker; not joinable when none runs
  char sender[kTextSize];
  char own_domain[kTextSize];
  int32_t slot_count GUARDED_BY(lock);
  BulkSlot* slots GUARDED_BY(lock);  // the master record's table
  std::vector<Work> work;            // one per slot
  NotifyCallback callback GUARDED_BY(lock);  // null = detached
  CM_email* current;                 // the record being asked right now
  CM_email* master;                  // owner of slot 0
  platform::RecursiveMutex lock;
  std::atomic<int32_t> result;       // -1 until the worker has an outcome
  char dns_text[kDnsTextSize];
  std::atomic<int32_t> stopped;
  uint32_t begin_tick = 0;           // when Begin started the check (library clock)
  // The time limit the host applies to this check, in ms: kLimitOfSettings
  // (the Timeout of check_settings, in minutes, as a record applies it), or
  // the host's own (0: none), for a host that ends checks itself.
  static constexpr int64_t kLimitOfSettings = -1;
  int64_t check_limit_ms = kLimitOfSettings;

 private:
  ~VerifyEmail();  // through Delete and the worker's reference only

  // The way out after a stop: no notification, connections closed.
  void Cleanup() EXCLUDES(lock);
  // The outcome's one locked step: slots into the record's table, the final
  // notification, then the callback detached.
  void Finish() EXCLUDES(lock);
  bool Stopped() const { return stopped.load(std::memory_order_acquire) != 0; }
  // Blocks until Begin has stored the thread; false when stopped meanwhile.
  bool WaitForStart();

  std::atomic<int> refs_{1};
  std::atomic<bool> attached_{false};  // callback set and not yet detached
  std::atomic<bool> running_{false};   // mirror of `thread` for lock-free reads
  std::atomic<bool> started_{false};   // Begin has stored the thread
};
