// The lines of one input source, read in bounded memory.
//
// Address lists come from spreadsheets, editors and other programs: a UTF-8
// byte-order mark at the start is dropped (it would otherwise be sent as part
// of the first address); UTF-16 (by its byte-order mark, or by NUL bytes in
// at least half of the odd or of the even positions and hardly any of the
// others) is read as UTF-16 and handed on as UTF-8; a source
// that is mostly NUL bytes otherwise (a binary file, /dev/zero) is refused.
// A line longer than the limit is not kept: its first bytes stand for it
// and it is reported as too long once its end is read.
#pragma once

#include <cstddef>
#include <string>

namespace ambrelle {

constexpr size_t kDefaultMaxLineBytes = 1 << 20;

class LineReader {
 public:
  enum class Encoding { kUnknown, kUtf8, kUtf16Le, kUtf16Be };
  enum class Status {
    kLine,     // `line` holds the next line, without its LF or CR LF
    kTooLong,  // the next line was longer than the limit: `line` holds its first bytes
    kEnd,
    kError,    // a read failed: error() holds its errno
    kBinary,   // the source is not text (NUL bytes, not UTF-16)
  };
  // Bytes of a too-long line kept to stand for it.
  static constexpr size_t kTooLongPrefix = 100;

  // Reads `fd` (not owned). `max_line` bounds a line in bytes of UTF-8.
  LineReader(int fd, size_t max_line);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  Status Next(std::string* line);
  int error() const { return error_; }
  Encoding encoding() const { return encoding_; }

 private:
  // Reads more of the source into text_ (decoded). False at the end or on
  // an error (status_ then says which).
  bool Fill();
  void Sniff(const unsigned char* bytes, size_t size);
  void Decode(const unsigned char* bytes, size_t size);

  int fd_;
  size_t max_line_;
  Encoding encoding_ = Encoding::kUnknown;
  Status status_ = Status::kLine;  // kEnd, kError or kBinary once the source is over
  int error_ = 0;
  std::string text_;      // decoded bytes not yet handed out, from pos_
  size_t pos_ = 0;
  std::string raw_;       // bytes read before the encoding was known, or an odd byte
  unsigned high_surrogate_ = 0;
};

}  // namespace ambrelle
