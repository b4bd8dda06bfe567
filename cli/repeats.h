// Addresses that occur more than once in a run: the first occurrence is
// checked, every later one gets the same result in a row of its own (its
// own line number and address as written) without asking any server again.
//
// The results of finished addresses are kept for the last `keep` of them,
// so that memory stays flat on long lists; an address that comes back after
// more than `keep` other addresses were finished is checked again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cli/output.h"

namespace ambrelle {

class RepeatedAddresses {
 public:
  explicit RepeatedAddresses(size_t keep) : keep_(keep) {}

  enum class Seen {
    kFirst,    // not seen (or forgotten): check it
    kKnown,    // its result is known: `*row` holds it, for this line
    kWaiting,  // its first occurrence is being checked: this one waits
  };
  // Notes one occurrence of `address` (as parsed from its line) at `ordinal`.
  Seen Note(const std::string& address, uint64_t ordinal, int line_no, ResultRow* row);
  // The row of the first occurrence of `address` is known. Returns the rows
  // of the occurrences that waited for it.
  std::vector<std::pair<uint64_t, ResultRow>> Answer(const std::string& address, const ResultRow& row);
  // The first occurrence will not be answered in this run (a stop): the
  // ones that waited are forgotten with it.
  void Forget(const std::string& address) { entries_.erase(Key(address)); }

  static std::string Key(const std::string& address);

 private:
  struct Waiting {
    uint64_t ordinal;
    int line_no;
    std::string address;
  };
  struct Entry {
    bool done = false;
    ResultRow row;
    std::vector<Waiting> waiting;
  };
  static ResultRow For(const ResultRow& row, int line_no, const std::string& address);

  size_t keep_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> done_order_;  // finished keys, oldest first
};

}  // namespace ambrelle
