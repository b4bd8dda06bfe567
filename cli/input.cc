#include "cli/input.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "cli/texts.h"

namespace ambrelle {

void StripLineEnd(std::string* line) {
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
}

InputReader::InputReader(std::vector<std::string> paths) : paths_(std::move(paths)) {
  if (paths_.empty()) paths_.push_back("-");
}

InputReader::~InputReader() {
  for (FILE* f : files_)
    if (f != nullptr && f != stdin) std::fclose(f);
  std::free(buffer_);
}

bool InputReader::Open(std::string* error) {
  for (const std::string& path : paths_) {
    if (path == "-") {
      files_.push_back(stdin);
      continue;
    }
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
      *error = Format(kTxtErrCannotOpen, {path, std::strerror(errno)});
      return false;
    }
    struct stat st;
    if (fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::fclose(f);
      *error = Format(kTxtErrCannotRead, {path, std::strerror(EISDIR)});
      return false;
    }
    files_.push_back(f);
  }
  return true;
}

bool InputReader::Next(InputLine* line, std::string* error) {
  while (current_ < files_.size()) {
    FILE* f = files_[current_];
    errno = 0;
    ssize_t got = getline(&buffer_, &buffer_size_, f);
    if (got >= 0) {
      line->text.assign(buffer_, static_cast<size_t>(got));
      StripLineEnd(&line->text);
      // A NUL byte would end the record's text early: show it as a space.
      for (char& c : line->text)
        if (c == '\0') c = ' ';
      line->line_no = ++line_no_;
      return true;
    }
    if (std::ferror(f)) {
      *error = Format(kTxtErrCannotRead, {paths_[current_], std::strerror(errno ? errno : EIO)});
      return false;
    }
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
    FILE* f = path == "-" ? nullptr : std::fopen(path.c_str(), "rb");
    if (path == "-") {
      // Counting would consume a regular file on standard input; skip.
      return -1;
    }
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
