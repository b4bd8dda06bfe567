/*
 * Keeps a single progress line on stderr, redrawn in place. Begin sets the totals and the clock,
 * Count adds each finished check, and Update draws the line at most every 250 ms while it is on
 * screen. Clear wipes it, and `drawn_` tells both whether there is a line to replace.
 */
#include "cli/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

#include "cli/output.h"
#include "cli/texts.h"

namespace ambrelle {

namespace {

size_t TerminalColumns() {
  winsize size{};
  // Fails when stderr is no terminal; 0 then makes FitToColumns leave the line uncut.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

std::string FitToColumns(const std::string& line, size_t columns) {
  if (columns == 0) return line;
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(line[i]) & 0xC0) != 0x80;
    if (!starts_char) continue;
    // One column stays free, since a line that wraps could not be erased by "\r\033[K". With 80
    // columns 79 characters remain, and the cut falls before a whole character.
    if (chars == columns - 1) return line.substr(0, i);
    ++chars;
  }
  return line;
}

void Progress::Begin(long total, long already, bool enabled) {
  total_ = total;
  already_ = already;
  enabled_ = enabled;
  start_ = Clock::now();
  last_draw_ = start_ - std::chrono::seconds(1);
}

void Progress::Count(int result) {
  ++done_;
  // A result outside the table still counts as done but appears in no group.
  if (result >= 0 && result < static_cast<int>(by_result_.size())) ++by_result_[static_cast<size_t>(result)];
}

std::string Progress::Counts() const {
  std::string out;
  for (size_t r = 0; r < by_result_.size(); ++r) {
    if (by_result_[r] == 0) continue;
    if (!out.empty()) out += ", ";
    out += ResultKey(static_cast<int>(r));
    out += " " + std::to_string(by_result_[r]);
  }
  return out;
}

void Progress::Update(long running) {
  if (!enabled_) return;
  auto now = Clock::now();
  // A line taken away (for rows on the same terminal) comes back at once.
  if (drawn_ && now - last_draw_ < std::chrono::milliseconds(250)) return;
  last_draw_ = now;
  double seconds = std::chrono::duration<double>(now - start_).count();
  // Only checks of this run count: with 1000 in total, 400 already there and 100 done in 50 s, the
  // rate is 2 and the 500 left take 0:04:10.
  double rate = seconds > 0 ? static_cast<double>(done_) / seconds : 0;
  long done = already_ + done_;
  std::string left = "?";
  if (total_ >= 0 && rate > 0) {
    long secs = static_cast<long>(static_cast<double>(total_ - done > 0 ? total_ - done : 0) / rate);
    char t[32];
    std::snprintf(t, sizeof(t), "%ld:%02ld:%02ld", secs / 3600, secs / 60 % 60, secs % 60);
    left = t;
  }
  char rate_text[32];
  std::snprintf(rate_text, sizeof(rate_text), "%.1f", rate);
  std::string line = Format(kTxtProgress, {std::to_string(done), total_ >= 0 ? std::to_string(total_) : "?",
                                           rate_text, left, Counts()});
  (void)running;
  // Read at every draw: the user may resize the window during a long run.
  line = FitToColumns(line, TerminalColumns());
  std::fprintf(stderr, "\r\033[K%s", line.c_str());
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::Clear() {
  if (!drawn_) return;
  std::fprintf(stderr, "\r\033[K");
  std::fflush(stderr);
  drawn_ = false;
}
}  // namespace ambrelle
