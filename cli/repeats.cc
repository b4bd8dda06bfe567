/*
 * Keeps a table of addresses, keyed without regard to ASCII letter case, whose entries are either
 * still being checked or done. Note makes the entry for a first occurrence, queues later ones in
 * it, and copies out the stored row once there is one. Answer empties that queue, stores the row
 * and drops the oldest results beyond keep_.
 */
#include "cli/repeats.h"

namespace ambrelle {

std::string RepeatedAddresses::Key(const std::string& address) {
  std::string key = address;
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

ResultRow RepeatedAddresses::For(const ResultRow& row, int line_no, const std::string& address) {
  ResultRow out = row;
  out.line_no = line_no;
  out.address = address;
  return out;
}

RepeatedAddresses::Seen RepeatedAddresses::Note(const std::string& address, uint64_t ordinal, int line_no,
                                                ResultRow* row) {
  auto [it, inserted] = entries_.try_emplace(Key(address));
  if (inserted) return Seen::kFirst;
  if (it->second.done) {
    *row = For(it->second.row, line_no, address);
    return Seen::kKnown;
  }
  it->second.waiting.push_back(Waiting{ordinal, line_no, address});
  return Seen::kWaiting;
}

std::vector<std::pair<uint64_t, ResultRow>> RepeatedAddresses::Answer(const std::string& address,
                                                                      const ResultRow& row) {
  std::vector<std::pair<uint64_t, ResultRow>> rows;
  const std::string key = Key(address);
  auto it = entries_.find(key);
  if (it == entries_.end()) return rows;
  // Each in its own letter case, as its line wrote it.
  for (const Waiting& w : it->second.waiting) rows.emplace_back(w.ordinal, For(row, w.line_no, w.address));
  it->second.waiting.clear();
  // With nothing to keep, the entry goes at once, so the next occurrence counts as a first one.
  if (keep_ == 0) {
    entries_.erase(it);
    return rows;
  }
  it->second.done = true;
  it->second.row = row;
  done_order_.push_back(key);
  // With keep_ 2 and A and B done, finishing C drops A, and Note then reports A as kFirst.
  while (done_order_.size() > keep_) {
    entries_.erase(done_order_.front());
    done_order_.pop_front();
  }
  return rows;
}

}  // namespace ambrelle
