// TypoIndex: finds the well-known mail domain that a domain is one edit
// away from (one letter inserted, left out, replaced, or two neighbours
// swapped: the optimal string alignment distance 1) with hash lookups
// instead of a scan of the list.
//
// Every target is stored under itself and under each string made by leaving
// out one of its characters. A domain one edit from a target shares a key
// with it: a deletion from the target is the domain itself, an insertion
// into it leaves the target when one character of the domain is left out,
// and a replacement or a swap leaves the same string on both sides. A
// domain of n characters therefore costs n + 1 lookups; what they find is
// confirmed with an exact distance check, since sharing a key does not
// prove one edit ("abc" and "bca" both give "bc").
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quality {

class TypoIndex {
 public:
  // `targets` in order of preference; they must outlive the index.
  explicit TypoIndex(const std::vector<std::string_view>& targets);

  // The earliest target one edit away from `domain` (lower case), or empty
  // when there is none or `domain` is itself a target.
  std::string_view Nearest(std::string_view domain) const;

 private:
  void Add(std::string key, int target);
  // Lowest target index stored under `key` that is one edit from `domain`.
  int Best(std::string_view key, std::string_view domain, int best) const;

  // Looked up by string_view without making a string.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>()(key); }
  };

  std::vector<std::string_view> targets_;
  std::unordered_map<std::string, std::vector<int>, KeyHash, std::equal_to<>> keys_;
};

// True when `a` and `b` are exactly one edit apart in the sense above.
bool OneEditApart(std::string_view a, std::string_view b);

}  // namespace quality
