#include "quality/typo_index.h"

#include <algorithm>

#include "quality/name_list.h"

namespace quality {

bool OneEditApart(std::string_view a, std::string_view b) {
  if (a.size() < b.size()) std::swap(a, b);
  if (a.size() - b.size() > 1 || a == b) return false;
  size_t i = 0;
  while (i < b.size() && a[i] == b[i]) ++i;
  if (a.size() != b.size()) return a.substr(i + 1) == b.substr(i);  // one left out
  if (a.substr(i + 1) == b.substr(i + 1)) return true;              // one replaced
  return i + 1 < a.size() && a[i] == b[i + 1] && a[i + 1] == b[i] &&  // neighbours swapped
         a.substr(i + 2) == b.substr(i + 2);
}

TypoIndex::TypoIndex(const std::vector<std::string_view>& targets) : targets_(targets) {
  for (size_t t = 0; t < targets_.size(); ++t) {
    std::string_view target = targets_[t];
    Add(std::string(target), static_cast<int>(t));
    for (size_t i = 0; i < target.size(); ++i) {
      std::string key(target.substr(0, i));
      key += target.substr(i + 1);
      Add(std::move(key), static_cast<int>(t));
    }
  }
}

void TypoIndex::Add(std::string key, int target) {
  std::vector<int>& list = keys_[std::move(key)];
  if (list.empty() || list.back() != target) list.push_back(target);
}

int TypoIndex::Best(std::string_view key, std::string_view domain, int best) const {
  auto it = keys_.find(key);
  if (it == keys_.end()) return best;
  for (int t : it->second) {
    if (best >= 0 && t >= best) break;  // lists are in ascending order
    if (OneEditApart(domain, targets_[static_cast<size_t>(t)])) return t;
  }
  return best;
}

std::string_view TypoIndex::Nearest(std::string_view domain) const {
  if (domain.empty() || domain.size() > kMaxDomainLength + 1) return {};
  auto exact = keys_.find(domain);
  if (exact != keys_.end())
    for (int t : exact->second)
      if (targets_[static_cast<size_t>(t)] == domain) return {};  // a target is never corrected
  int best = Best(domain, domain, -1);
  // Each key is the domain with character i left out, built in place.
  char key[kMaxDomainLength + 1];
  for (size_t i = 0; i < domain.size(); ++i) {
    domain.copy(key, i);
    domain.substr(i + 1).copy(key + i, domain.size() - i - 1);
    best = Best(std::string_view(key, domain.size() - 1), domain, best);
  }
  return best < 0 ? std::string_view() : targets_[static_cast<size_t>(best)];
}

}  // namespace quality
