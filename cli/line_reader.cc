#include "cli/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ambrelle {
namespace {

constexpr size_t kChunk = 1 << 16;
// Bytes looked at to tell the encoding (fewer when the source is shorter).
constexpr size_t kSniffBytes = 1024;

void AppendUtf8(std::string* out, unsigned cp) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The first bytes of a too-long line, cut before a character they would split.
std::string Prefix(const std::string& text) {
  size_t n = std::min(text.size(), LineReader::kTooLongPrefix);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace

LineReader::LineReader(int fd, size_t max_line) : fd_(fd), max_line_(max_line > 0 ? max_line : 1) {}

void LineReader::Sniff(const unsigned char* bytes, size_t size) {
  if (size >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    encoding_ = Encoding::kUtf8;
    raw_.erase(0, 3);
    return;
  }
  if (size >= 2 && ((bytes[0] == 0xFF && bytes[1] == 0xFE) || (bytes[0] == 0xFE && bytes[1] == 0xFF))) {
    encoding_ = bytes[0] == 0xFF ? Encoding::kUtf16Le : Encoding::kUtf16Be;
    raw_.erase(0, 2);
    return;
  }
  // Without a mark: UTF-16 of mostly ASCII text has a NUL in every other
  // position; anything else with many NUL bytes is not a list of lines.
  const size_t n = std::min(size, kSniffBytes) & ~static_cast<size_t>(1);
  size_t even_nul = 0, odd_nul = 0;
  for (size_t i = 0; i < n; ++i) (i % 2 == 0 ? even_nul : odd_nul) += bytes[i] == 0;
  const size_t half = n / 2;
  // Half the positions of one parity NUL and hardly any of the other: UTF-16
  // with at least as many ASCII characters as others (names in Cyrillic or
  // Greek beside the addresses).
  if (half >= 2 && odd_nul * 2 >= half && even_nul * 10 <= half) {
    encoding_ = Encoding::kUtf16Le;
  } else if (half >= 2 && even_nul * 2 >= half && odd_nul * 10 <= half) {
    encoding_ = Encoding::kUtf16Be;
  } else if (n > 0 && (even_nul + odd_nul) * 4 > n) {
    status_ = Status::kBinary;
  } else {
    encoding_ = Encoding::kUtf8;
  }
}

void LineReader::Decode(const unsigned char* bytes, size_t size) {
  if (encoding_ == Encoding::kUtf8) {
    text_.append(reinterpret_cast<const char*>(bytes), size);
    return;
  }
  const bool le = encoding_ == Encoding::kUtf16Le;
  size_t i = 0;
  for (; i + 1 < size; i += 2) {
    const unsigned unit = le ? (bytes[i] | (bytes[i + 1] << 8)) : ((bytes[i] << 8) | bytes[i + 1]);
    if (high_surrogate_ != 0) {
      const unsigned high = high_surrogate_;
      high_surrogate_ = 0;
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        AppendUtf8(&text_, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      AppendUtf8(&text_, 0xFFFD);  // a lone high surrogate
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      high_surrogate_ = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      AppendUtf8(&text_, 0xFFFD);
    } else {
      AppendUtf8(&text_, unit);
    }
  }
  if (i < size) raw_.assign(1, static_cast<char>(bytes[i]));  // half a unit: wait for the rest
}

bool LineReader::Fill() {
  if (status_ != Status::kLine) return false;
  char chunk[kChunk];
  ssize_t n;
  do {
    n = read(fd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = errno;
    status_ = Status::kError;
    return false;
  }
  if (n == 0) {
    if (encoding_ == Encoding::kUnknown && !raw_.empty()) {
      // A source shorter than a byte-order mark.
      Sniff(reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size());
      if (encoding_ != Encoding::kUnknown) Decode(reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size());
      raw_.clear();
    }
    if (high_surrogate_ != 0 || !raw_.empty()) AppendUtf8(&text_, 0xFFFD);
    high_surrogate_ = 0;
    raw_.clear();
    if (status_ == Status::kLine) status_ = Status::kEnd;
    return false;
  }
  raw_.append(chunk, static_cast<size_t>(n));
  if (encoding_ == Encoding::kUnknown) {
    // A mark needs three bytes; a terminal may give fewer at a time.
    if (raw_.size() < 3 && raw_.find('\n') == std::string::npos) return true;
    Sniff(reinterpret_cast<const unsigned char*>(raw_.data()), raw_.size());
    if (status_ == Status::kBinary) return false;
  }
  std::string bytes;
  bytes.swap(raw_);
  Decode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return true;
}

LineReader::Status LineReader::Next(std::string* line) {
  line->clear();
  bool too_long = false;
  std::string prefix;
  for (;;) {
    const char* begin = text_.data() + pos_;
    const size_t available = text_.size() - pos_;
    const void* found = std::memchr(begin, '\n', available);
    const size_t take = found != nullptr ? static_cast<size_t>(static_cast<const char*>(found) - begin) : available;
    if (!too_long && line->size() + take > max_line_ + 1) {  // +1: a CR before the LF
      too_long = true;
      line->append(begin, std::min(take, kTooLongPrefix + 4));  // a few more: where a character ends
      prefix = Prefix(*line);
      line->clear();
      line->shrink_to_fit();
    } else if (!too_long) {
      line->append(begin, take);
    }
    pos_ += take;
    if (found != nullptr) {
      ++pos_;  // the LF
      break;
    }
    // Everything handed out: start the buffer again, so it never grows
    // beyond one chunk (and its decoded form).
    text_.clear();
    pos_ = 0;
    if (!Fill()) {
      if (status_ == Status::kError || status_ == Status::kBinary) return status_;
      if (line->empty() && !too_long && text_.empty()) return Status::kEnd;
      if (text_.empty()) break;  // a last line without its line end
    }
  }
  if (too_long) {
    *line = prefix;
    return Status::kTooLong;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  if (line->size() > max_line_) {  // exactly max_line_ + 1 bytes without a CR
    *line = Prefix(*line);
    return Status::kTooLong;
  }
  return Status::kLine;
}

}  // namespace ambrelle
