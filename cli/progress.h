// The progress line on standard error (only when it is a terminal): done /
// total, rate, time left, counts per result. Counts are kept either way for
// the closing summary.
#pragma once

#include <array>
#include <cstddef>
#include <chrono>
#include <string>

namespace ambrelle {

// `line` cut to fewer than `columns` characters (UTF-8 aware: a character is
// never split), so that a redraw with "\r" stays on one terminal row; a line
// as wide as the terminal would wrap and leave a copy on screen at each
// redraw. `columns` 0 (unknown) keeps the line whole.
std::string FitToColumns(const std::string& line, size_t columns);

class Progress {
 public:
  // `total` -1 when unknown; `already` rows done by an earlier run.
  void Begin(long total, long already, bool enabled);
  void Count(int result);
  // Redraws at most a few times a second, and at once after Clear.
  void Update(long running);
  // Removes the line (before other text goes to stderr, and at the end).
  void Clear();
  // Rows this run found.
  long done() const { return done_; }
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
