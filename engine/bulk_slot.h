// The slot table through which a record and the engine of its check exchange
// results, and the callback through which the engine reports back.
//
// Slot 0 is the record that runs the check (the master); slot i (i >= 1) is
// the i-th record invited into its group. The record owns the table and every
// reply buffer in it; the engine writes `code` and `reply` when the check has
// an outcome, and the record takes them over on the final notification.
#pragma once

#include <cstdint>

#include "verdict/verdict_info.h"

class CM_email;

struct BulkSlot {
  static constexpr int kReplySize = 620;  // capacity of `reply`, NUL included

  CM_email* owner;      // the record this slot reports to
  char* reply;          // kReplySize characters, owned by the table
  const char* address;  // the owner's parsed address, borrowed
  int32_t code;         // -1 until set; then an EmailResult, or -1 = not checked
  verdict::VerdictInfo verdict;  // why: reason, deciding reply, exchanger
};

// (record, final flag, text). Flag 0: `text` is one line for that record's
// log. Flag 1 (text empty): the check is over and every slot is final.
using NotifyCallback = void (*)(CM_email* record, int final_flag, const char* text);
