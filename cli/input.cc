#include "cli/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli/texts.h"

namespace ambrelle {

void StripLineEnd(std::string* line) {
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

InputReader::InputReader(std::vector<std::string> paths, size_t max_line)
    : paths_(std::move(paths)), max_line_(max_line) {
  if (paths_.empty()) paths_.push_back("-");
}

InputReader::~InputReader() {
  for (int fd : fds_)
    if (fd > 0) close(fd);
}

bool InputReader::Open(std::string* error) {
  for (const std::string& path : paths_) {
    if (path == "-") {
      fds_.push_back(0);
      continue;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = Format(kTxtErrCannotOpen, {path, std::strerror(errno)});
      return false;
    }
    fds_.push_back(fd);
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
      *error = Format(kTxtErrCannotRead, {path, std::strerror(EISDIR)});
      return false;
    }
  }
  return true;
}

bool InputReader::Next(InputLine* line, std::string* error) {
  try {
    return NextUnguarded(line, error);
  } catch (const std::bad_alloc&) {
    // Lines are bounded, so this is a machine short of memory: the run ends
    // with what it has, and says why.
    *error = Format(kTxtErrCannotRead, {paths_[current_ < paths_.size() ? current_ : 0], std::strerror(ENOMEM)});
    return false;
  }
}

bool InputReader::NextUnguarded(InputLine* line, std::string* error) {
  while (current_ < fds_.size()) {
    if (reader_ == nullptr) reader_ = std::make_unique<LineReader>(fds_[current_], max_line_);
    const LineReader::Status status = reader_->Next(&line->text);
    if (status == LineReader::Status::kLine || status == LineReader::Status::kTooLong) {
      line->too_long = status == LineReader::Status::kTooLong;
      // A NUL byte would end the record's text early: show it as a space.
      for (char& c : line->text)
        if (c == '\0') c = ' ';
      line->line_no = ++line_no_;
      return true;
    }
    if (status == LineReader::Status::kError) {
      *error = Format(kTxtErrCannotRead, {paths_[current_], std::strerror(reader_->error())});
      return false;
    }
    if (status == LineReader::Status::kBinary) {
      *error = Format(kTxtErrBinaryInput, {paths_[current_]});
      return false;
    }
    reader_.reset();
    ++current_;
    line_no_ = 0;
  }
  return false;
}

long InputReader::CountLines() const {
  long total = 0;
  for (const std::string& path : paths_) {
    if (path == "-") {
      struct stat st;
      if (fstat(0, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    }
    if (path == "-") {
      // Counting would consume a regular file on standard input; skip.
      return -1;
    }
    // Only a regular file can be read twice: opening a FIFO again would wait
    // for another writer (and counting would eat its lines), and a device
    // such as /dev/zero never ends.
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return -1;
    char chunk[65536];
    size_t n;
    char last = '\n';
    bool any = false;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
      for (size_t i = 0; i < n; ++i) total += chunk[i] == '\n';
      last = chunk[n - 1];
      any = true;
    }
    if (any && last != '\n') ++total;
    std::fclose(f);
  }
  return total;
}

}  // namespace ambrelle
