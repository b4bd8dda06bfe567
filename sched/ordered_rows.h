// OrderedRows: finished rows in any order in, the same rows in input order
// out, without holding the later rows in memory.
//
// Every row goes to a RowJournal the moment it is put (for a result file, a
// journal beside it that survives the process; for standard output, an
// unnamed spill file). The rows from the first unfinished position on wait
// there, indexed by ordinal (16 bytes each in memory); as soon as the
// earliest missing row arrives, the run of rows after it is read back and
// handed to the output in one batch. A row known from an earlier run's
// journal counts as put.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

#include "sched/row_journal.h"

namespace sched {

class OrderedRows {
 public:
  // Releases start at `first` (rows before it are in the output already).
  // With `journal_all` false, a row that can go out at once skips the
  // journal (a spill area needs only the rows that wait).
  OrderedRows(RowJournal* journal, uint64_t first, bool journal_all)
      : journal_(journal), front_(first), journal_all_(journal_all) {}

  // A row of an earlier run, read back from the journal at (offset, size);
  // `key_hash` is the Fnv1a of its key. Rows before `first` are ignored.
  void Known(uint64_t ordinal, uint32_t key_hash, uint64_t offset, uint32_t size);
  // True when the row at `ordinal` is known already and its key matches:
  // it needs no check. A known row whose key differs is forgotten (false).
  // A known row is released only once recalled.
  bool Recall(uint64_t ordinal, const std::string& key);
  // A finished row. A row already there (put or known) is ignored.
  void Put(uint64_t ordinal, const std::string& key, const std::string& row);
  // Writes the journal, then moves the rows that are now in order to `out`
  // (appended). False when the journal could not be written or read (errno).
  bool Release(std::string* out);

  uint64_t front() const { return front_; }  // first row not yet released
  uint64_t held() const { return held_; }    // rows put or known beyond it

 private:
  struct Entry {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint32_t key_hash = 0;
    bool present = false;
    // Put by this run, or known and its key matched by Recall: a row of an
    // earlier run is not released before its input line is seen to match.
    bool confirmed = false;
  };
  Entry* At(uint64_t ordinal);  // grows the index; null before the front

  RowJournal* journal_;
  uint64_t front_;
  bool journal_all_;
  std::deque<Entry> index_;  // index_[i] is ordinal front_ + i
  static constexpr uint64_t kInMemory = UINT64_MAX;  // Entry.offset of front_row_
  std::string front_row_;    // the row at the front, put but not yet released
  uint64_t held_ = 0;
};

}  // namespace sched
