#include "sched/ordered_rows.h"

namespace sched {

OrderedRows::Entry* OrderedRows::At(uint64_t ordinal) {
  if (ordinal < front_) return nullptr;
  uint64_t i = ordinal - front_;
  if (i >= index_.size()) index_.resize(i + 1);
  return &index_[i];
}

void OrderedRows::Known(uint64_t ordinal, uint32_t key_hash, uint64_t offset, uint32_t size) {
  Entry* e = At(ordinal);
  if (e == nullptr || e->present) return;
  *e = Entry{offset, size, key_hash, true, false};
  ++held_;
}

bool OrderedRows::Recall(uint64_t ordinal, const std::string& key) {
  if (ordinal < front_ || ordinal - front_ >= index_.size()) return false;
  Entry& e = index_[ordinal - front_];
  if (!e.present) return false;
  if (e.key_hash == Fnv1a(key)) {
    e.confirmed = true;
    return true;
  }
  e = Entry();  // not this input's row: check it again
  --held_;
  return false;
}

void OrderedRows::Put(uint64_t ordinal, const std::string& key, const std::string& row) {
  Entry* e = At(ordinal);
  if (e == nullptr || e->present) return;
  // The earliest missing row goes out from memory; the others wait in the
  // journal. Only the row at the front can be the earliest missing one.
  bool direct = ordinal == front_;
  if (!direct || journal_all_) journal_->Add(ordinal, key, row);
  if (direct) {
    front_row_ = row;
    *e = Entry{kInMemory, 0, Fnv1a(key), true, true};
  } else {
    *e = Entry{journal_->last_row_offset(), journal_->last_row_size(), Fnv1a(key), true, true};
  }
  ++held_;
}

bool OrderedRows::Release(std::string* out) {
  if (!journal_->Write()) return false;
  std::string row;
  while (!index_.empty() && index_.front().present && index_.front().confirmed) {
    Entry e = index_.front();
    index_.pop_front();
    ++front_;
    --held_;
    if (e.offset == kInMemory) {
      *out += front_row_;
      front_row_.clear();
      continue;
    }
    if (!journal_->ReadRow(e.offset, e.size, &row)) return false;
    *out += row;
  }
  return true;
}

}  // namespace sched
