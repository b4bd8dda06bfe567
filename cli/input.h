// Address lines from files or standard input, one per line, each with its
// line number within its file. LF and CR LF line ends are removed here, so
// the record gets the line as the user wrote it. Lines are read in bounded
// memory, with a UTF-8 byte-order mark dropped and UTF-16 read as such (see
// line_reader.h).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/line_reader.h"

namespace ambrelle {

struct InputLine {
  std::string text;
  int line_no = 0;  // from 1 within each source
  // The line was longer than the limit: `text` holds only its first bytes,
  // and its row is Bad syntax, "line too long".
  bool too_long = false;
};

class InputReader {
 public:
  // Sources in order; "-" (or none at all) is standard input.
  explicit InputReader(std::vector<std::string> paths, size_t max_line = kDefaultMaxLineBytes);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Opens every source up front so that a missing or unreadable file is
  // reported before any work starts. On failure `error` holds a one-line text.
  bool Open(std::string* error);
  // The next line; false at the end of the last source or on a read error,
  // a source that is not text, or a shortage of memory (then `error` is set).
  bool Next(InputLine* line, std::string* error);
  // Number of lines of all sources when every source is a regular file, else
  // -1 (standard input from a pipe). Reads the files once.
  long CountLines() const;

 private:
  bool NextUnguarded(InputLine* line, std::string* error);

  std::vector<std::string> paths_;
  size_t max_line_;
  std::vector<int> fds_;
  std::unique_ptr<LineReader> reader_;  // of fds_[current_]
  size_t current_ = 0;
  int line_no_ = 0;
};

// Removes one trailing LF or CR LF.
void StripLineEnd(std::string* line);

}  // namespace ambrelle
