// CM_email: one e-mail address and, later, the result of its check.
//
// A record is given one line of text (free-text form: display name, angle
// brackets, quotes, several words; or CSV form: comma-separated fields) and
// extracts a single address from it, or becomes Complete with BadSyntax and a
// message. A Ready record can then be checked, alone (CheckEmail) or as the
// master of a group of records of the same domain (CheckBulkEmail); the host
// polls IsCheckComplete and reads result, comment and log.
//
// Threads: the host's threads call every member; a check's worker thread
// calls `notify` (through NotifyRecord). `state`, `result`, `master`,
// `check_done`, `log` and `comment` are atomics so that the host may poll them
// without the lock while a worker completes the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "orblib/export.h"

struct BulkSlot;    // one entry of a check's slot table (engine side)
struct OrbVerdict;  // a check's reason and deciding reply (orblib/extensions.h)
namespace verdict {
struct VerdictInfo;
}
class VerifyEmail;  // the engine of one check
class CM_email;

enum EmailState : int32_t {
  Empty = 0,     // no line held
  Ready = 1,     // an address was parsed; the record may be checked
  Checking = 2,  // a check runs for the record: its own or its master's
  Complete = 3,  // the record holds a result
};

// Shown to people as message 481 + result.
enum EmailResult : int32_t {
  Exist = 0,
  BadSyntax = 1,
  NotExistDns = 2,
  NotExistSmtp = 3,
  Unknown = 4,
  Filtered = 5,
};

// (record, final flag, text). Flag 0: one line for the record's log; flag 1
// with an empty text: the check is over and the slots are final.
using NotifyCallback = void (*)(CM_email* record, int final_flag, const char* text);

// The callback every record hands to its engine: calls record->notify.
void NotifyRecord(CM_email* record, int final_flag, const char* text);

class ORBLIB_API CM_email {
 public:
  // Syntax codes given to lderr: 1-5 come from the parser, 6-8 from the host's
  // import filters. Code c selects catalogue message 431 + c.
  enum SyntaxCode : int {
    kBadSyntax = 1,
    kUnbalancedAngles = 2,
    kInvalidAngles = 3,
    kNoAt = 4,
    kVoidLine = 5,
    kDuplicated = 6,
    kContainsFiltered = 7,
    kNotContainsFiltered = 8,
  };

  // ---- construction and parsing ----
  CM_email();                                     // an Empty record
  CM_email(const char* line, int line_no);        // free-text form
  CM_email(const char* line, int csv, int line_no);
  CM_email(const char* line, int csv, int line_no, uint64_t value);
  ~CM_email();  // Clear, then the lock goes
  // A record owns its texts, its slot table and its engine: no copies.
  CM_email(const CM_email&) = delete;
  CM_email& operator=(const CM_email&) = delete;

  // Only on an Empty record and a non-null line: sets line_no and parses the
  // line, in CSV form when `csv` is not 0. When memory for the copies cannot
  // be had the record stays Empty.
  void SetEmail(const char* line, int csv, int line_no);
  // Records syntax code 1-8 as the record's result, whatever its state.
  // Codes outside 1-8 change nothing.
  void lderr(int code);
  // Pointer into `email` just after its first "@"; the empty text at the end
  // of `email` when it has no "@"; null when there is no `email`.
  char* GetDomain();

  // ---- the check ----
  void CheckEmail();
  // Group check with this record as master and up to `count` of `records`.
  // 0: not Ready or the start failed; 1: checked alone (count 0 or no
  // array); else the number of records invited, in array order up to the
  // first that is not Ready (it and those after it stay as they are).
  // kBulkRefused, with nothing started or changed: an entry is null, is this
  // record, or has another domain than this record (compared without case).
  int CheckBulkEmail(int count, CM_email** records);
  static constexpr int kBulkRefused = -1;
  int InviteByMaster(CM_email* by_master);
  void ResetByMaster();
  void notify(int final_flag, const char* text);
  void StopCheck(int flag);  // hard stop: 0 back to Ready, else Complete/Unknown
  void LightStopCheck();     // soft stop
  int IsNotStoped();         // 1 while a soft-stopped worker still runs
  int IsCheckComplete(int flag);  // non-zero flag applies the Timeout setting
  int IsMaster();
  void MarkAsUnchecked();
  // The result's display text (message 481 + result) for a Complete record,
  // else the empty text; releases the finished engine and slot table.
  void GetResultStr(char* out, int size = kResultTextSize);
  void Clear();
  // The reason of the result and the reply that decided it (an extension,
  // see GetEmailVerdict in orblib/extensions.h). 1 when Complete, else 0.
  int GetVerdict(OrbVerdict* out) const;

  static constexpr int kResultTextSize = 50;

  // ---- fields, in this order ----
  int32_t slot_count;
  BulkSlot* slots;
  uint32_t start_tick;
  int32_t logs_off;
  std::recursive_mutex lock;
  std::atomic<CM_email*> master;
  std::atomic<int32_t> state;   // EmailState
  std::atomic<int32_t> result;  // EmailResult
  int32_t line_no;              // -1: none
  std::atomic<int32_t> check_done;
  int32_t csv_form;
  int32_t tag;
  uint64_t user_value;
  char* raw_line;
  char* email;
  std::atomic<char*> log;      // lines ended by CR LF, or null
  std::atomic<char*> comment;  // or null
  VerifyEmail* engine;

 private:
  // Free-text and CSV parsing; each returns false only when memory failed.
  bool add_text_email(const char* line);
  bool add_csv_email(const char* line);
  // 1 when `domain` (the text after the "@") is acceptable, else 0.
  static int check_domain(const char* domain);
  // lderr's work; false when the copies could not be made.
  // A non-zero `message_id` replaces message 431 + code as the text.
  bool record_syntax_code(int code, uint32_t message_id = 0);
  // Takes `candidate` (length n) as the parsed address: Ready.
  bool accept_address(const char* candidate, size_t n);
  // Frees raw_line, email, log and comment.
  void discard_texts();
  // Back to Empty: releases the engine and slot table first.
  void init();

  // Check lifecycle helpers.
  int allocBe(int count, CM_email** records);
  void freeBe();
  void release_ve();
  // release_ve, freeBe and free_retired: what a record lets go of before a
  // new check, and once the host has taken the result.
  void release_check_resources();
  // Starts the engine (already made) on the slot table with the settings'
  // sender, domain and DNS servers; true when it runs.
  bool begin_engine();
  // A check that could not start: the engine and the slot table let go, the
  // failure logged, Complete with Unknown.
  void fail_to_start();
  void thread_failure();
  void add_line_to_log(const char* text);
  // The hard stop; false when it changed nothing (not a running master, or
  // the final notification came first). `timed_out` adds the time-out texts.
  bool stop_check(int flag, bool timed_out);
  // A member's side of its master's final notification or stop; each acts
  // only while this record is Checking in `by_master`'s group.
  void reset_by(CM_email* by_master);
  void complete_by(CM_email* by_master, const BulkSlot& slot, bool add_reply_to_log);
  // A record that left Checking without its engine's knowledge (lderr during
  // a check) still has an attached engine: stop it and send the group back.
  // Called without the record's lock, so that no engine lock is ever waited
  // for under it.
  void detach_stale_engine();
  // Replaces `field` by `fresh` (may be null); the old text is retired.
  void replace_text(std::atomic<char*>& field, char* fresh);

  // Texts replaced while a check ran stay alive here, because a polling
  // thread may still be reading them; freed when the host reads the result,
  // rechecks, restarts, clears or destroys the record.
  struct RetiredText;
  RetiredText* retired_texts = nullptr;
  void retire_text(char* text);
  void free_retired();

  // What the last check found beyond its result; made at its first end,
  // written before `state` becomes Complete, cleared by every reset.
  verdict::VerdictInfo* verdict_ = nullptr;
  void set_verdict(const verdict::VerdictInfo& found);
  void set_reason(int32_t reason);
  void clear_verdict();
};
