/*
 * Finds the file of a language in the library's folder and tells whether it can be opened. A
 * lookup first tries the name exactly as written and lists the folder only on a miss; the sorted
 * listing stays in the LanguageFolder, so later misses reuse it. The free functions build a fresh
 * object for each call and keep nothing between calls.
 */
#include "lang/language_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lang/str_table.h"

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  // stat() follows symbolic links, so a link to a regular file is accepted as well.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int CopyPath(const std::string& full, char* path, int size) {
  if (full.size() >= static_cast<size_t>(size)) return 0;  // a cut path names another file
  memcpy(path, full.c_str(), full.size() + 1);
  return 1;
}

}  // namespace

int IsLanguageFileName(const char* name) {
  if (name == nullptr || name[0] == '\0') return 0;
  // Counting stops at 256, which is enough to tell a name of 255 characters from a longer one.
  const size_t length = strnlen(name, 256);
  if (length > 255 || strchr(name, '/') != nullptr) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return 1;
}

LanguageFolder::LanguageFolder() {
  char folder[kLanguagePathSize];
  // On failure base_ stays empty, and Find then refuses every name.
  if (GetModuleFolder(folder, sizeof folder) <= 0) return;
  base_ = folder;
}

int LanguageFolder::Find(const char* name, char* path, int size) const {
  if (path == nullptr || size <= 0) return 0;
  path[0] = '\0';
  if (base_.empty() || !IsLanguageFileName(name)) return 0;
  if (IsRegularFile(base_ + name)) return CopyPath(base_ + name, path, size);
  if (!listed_) {
    // Set before the folder is opened, so a folder that cannot be read is not tried again at each
    // miss. The listing is never refreshed: a file added later is found only by its exact
    // spelling.
    listed_ = true;
    if (DIR* dir = opendir(base_.c_str())) {
      while (const dirent* entry = readdir(dir)) names_.emplace_back(entry->d_name);
      closedir(dir);
    }
    std::sort(names_.begin(), names_.end());
  }
  // Of the other spellings the first in byte order that is a regular file.
  for (const std::string& entry : names_) {
    if (strcasecmp(entry.c_str(), name) == 0 && IsRegularFile(base_ + entry)) {
      return CopyPath(base_ + entry, path, size);
    }
  }
  return 0;
}

int LanguageFolder::Exists(const char* name) const {
  char path[kLanguagePathSize];
  if (!Find(name, path, sizeof path)) return 0;
  // Non-blocking, so that a file swapped for a FIFO after the check above
  // cannot stall the caller.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int FindLanguageFile(const char* name, char* path, int size) {
  return LanguageFolder().Find(name, path, size);
}

int LanguageFileExists(const char* name) {
  return LanguageFolder().Exists(name);
}
