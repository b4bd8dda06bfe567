/*
 * Picks the likeliest intended name for a mistyped word by scoring each candidate with a
 * row-by-row edit distance and keeping the lowest score under a limit that grows with the word.
 */
#include "cli/suggest.h"

#include <algorithm>

namespace ambrelle {

size_t EditDistance(const std::string& a, const std::string& b) {
  // Optimal string alignment: three rows of the table.
  std::vector<size_t> before(b.size() + 1), prev(b.size() + 1), row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({prev[j] + 1, row[j - 1] + 1, prev[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) row[j] = std::min(row[j], before[j - 2] + 1);
    }
    // Rotates the rows: the finished one becomes prev, the old prev becomes before, and row gets
    // stale storage that the next pass overwrites.
    before.swap(prev);
    prev.swap(row);
  }
  return prev[b.size()];
}

std::string ClosestName(const std::string& word, const std::vector<std::string>& names) {
  if (word.empty()) return "";
  std::string best;
  // For 12 letters this is 12 / 3 + 1 = 5, so distance 4 still passes the strict comparison below;
  // a tie keeps the earlier name.
  size_t best_distance = std::max<size_t>(2, word.size() / 3) + 1;
  for (const std::string& name : names) {
    size_t d = name.rfind(word, 0) == 0 ? 1 : EditDistance(word, name);
    if (d < best_distance) {
      best_distance = d;
      best = name;
    }
  }
  return best;
}

}  // namespace ambrelle
