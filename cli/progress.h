// The progress line on standard error (only when it is a terminal): done /
// total, rate, time left, counts per result. Counts are kept either way for
// the closing summary.
#pragma once

#include <array>
#include <chrono>
#include <string>

namespace ambrelle {

class Progress {
 public:
  // `total` -1 when unknown; `already` rows done by an earlier run.
  void Begin(long total, long already, bool enabled);
  void Count(int result);
  // Redraws at most a few times a second.
  void Update(long running);
  // Removes the line (before other text goes to stderr, and at the end).
  void Clear();
  // One line of counts to stderr unless quiet (and only on a terminal).
  void Summary(bool quiet) const;
  // "exist 3, unknown 1, ..." for the results seen so far.
  std::string Counts() const;

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_ = false;
  bool drawn_ = false;
  long total_ = -1;
  long already_ = 0;
  long done_ = 0;
  std::array<long, 6> by_result_{};
  Clock::time_point start_;
  Clock::time_point last_draw_;
};

}  // namespace ambrelle
