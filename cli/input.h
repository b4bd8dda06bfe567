// Address lines from files or standard input, one per line, each with its
// line number within its file. LF and CR LF line ends are removed here, so
// the record gets the line as the user wrote it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace ambrelle {

struct InputLine {
  std::string text;
  int line_no = 0;  // from 1 within each source
};

class InputReader {
 public:
  // Sources in order; "-" (or none at all) is standard input.
  explicit InputReader(std::vector<std::string> paths);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  // Opens every source up front so that a missing or unreadable file is
  // reported before any work starts. On failure `error` holds a one-line text.
  bool Open(std::string* error);
  // The next line; false at the end of the last source or on a read error
  // (then `error` is set).
  bool Next(InputLine* line, std::string* error);
  // Number of lines of all sources when every source is a regular file, else
  // -1 (standard input from a pipe). Reads the files once.
  long CountLines() const;

 private:
  std::vector<std::string> paths_;
  std::vector<FILE*> files_;
  size_t current_ = 0;
  int line_no_ = 0;
  char* buffer_ = nullptr;
  size_t buffer_size_ = 0;
};

// Removes one trailing LF or CR LF.
void StripLineEnd(std::string* line);

}  // namespace ambrelle
