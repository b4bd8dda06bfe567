// List names and the reading of list files; kept apart from the built-in
// lists so that the build's list tool can use them before those exist.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "quality/quality_lists.h"

namespace quality {
namespace {

// A list's id is its index in this table, so reordering the rows changes what each id means to
// ListName, ListNameKind and FindList.
struct ListSpec {
  const char* name;
  NameKind kind;
};
constexpr ListSpec kLists[kListCount] = {
    {"disposable", NameKind::kDomain},
    {"free", NameKind::kDomain},
    {"role", NameKind::kLocalPart},
    {"wellknown", NameKind::kDomain},
};

}  // namespace

const char* ListName(int id) { return id >= 0 && id < kListCount ? kLists[id].name : nullptr; }
NameKind ListNameKind(int id) { return id >= 0 && id < kListCount ? kLists[id].kind : NameKind::kDomain; }

// The match is exact, case included; -1 means that no list has the name.
int FindList(std::string_view name) {
  for (int id = 0; id < kListCount; ++id)
    if (name == kLists[id].name) return id;
  return -1;
}

// `error` must not be null here. On a read failure its `line` carries an errno value instead of a
// line number.
bool ReadWholeFile(const std::string& path, std::string* text, ListError* error) {
  text->clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the regular-file check
  // then turns such a path away.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    error->code = ListError::kCannotRead;
    error->line = errno;
    return false;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    error->code = ListError::kCannotRead;
    error->line = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return false;
  }
  // Refuses an oversized file before any of it is read. A file of exactly kMaxListBytes still
  // passes.
  if (static_cast<unsigned long long>(st.st_size) > kMaxListBytes) {
    error->code = ListError::kTooLarge;
    close(fd);
    return false;
  }
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error->code = ListError::kCannotRead;
      error->line = errno;
      close(fd);
      return false;
    }
    if (n == 0) break;
    if (text->size() + static_cast<size_t>(n) > kMaxListBytes) {  // grew while read
      error->code = ListError::kTooLarge;
      close(fd);
      return false;
    }
    text->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::unique_ptr<NameList> ReadListFile(int id, const std::string& path, ListError* error) {
  ListError ignored;
  // ReadWholeFile writes through `error` without a check, so a caller's null is replaced by a
  // local object.
  if (error == nullptr) error = &ignored;
  *error = ListError();
  // Checked here because ListNameKind answers kDomain for an unknown id, which would let the file
  // be parsed under the wrong rules.
  if (id < 0 || id >= kListCount) {
    error->code = ListError::kCannotRead;
    error->line = EINVAL;
    return nullptr;
  }
  std::string text;
  if (!ReadWholeFile(path, &text, error)) return nullptr;
  return NameList::Parse(ListNameKind(id), text, error);
}

}  // namespace quality
