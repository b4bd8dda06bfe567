#include "lang/language_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "lang/str_table.h"

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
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
  const size_t length = strnlen(name, 256);
  if (length > 255 || strchr(name, '/') != nullptr) return 0;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
  return 1;
}

int FindLanguageFile(const char* name, char* path, int size) {
  if (path == nullptr || size <= 0) return 0;
  path[0] = '\0';
  if (!IsLanguageFileName(name)) return 0;
  char folder[kLanguagePathSize];
  if (GetModuleFolder(folder, sizeof folder) <= 0) return 0;
  const std::string base = folder;
  if (IsRegularFile(base + name)) return CopyPath(base + name, path, size);

  DIR* dir = opendir(base.c_str());
  if (dir == nullptr) return 0;
  std::string best;
  while (const dirent* entry = readdir(dir)) {
    if (strcasecmp(entry->d_name, name) != 0) continue;
    if (!best.empty() && strcmp(entry->d_name, best.c_str()) >= 0) continue;
    if (IsRegularFile(base + entry->d_name)) best = entry->d_name;
  }
  closedir(dir);
  if (best.empty()) return 0;
  return CopyPath(base + best, path, size);
}

int LanguageFileExists(const char* name) {
  char path[kLanguagePathSize];
  if (!FindLanguageFile(name, path, sizeof path)) return 0;
  // Non-blocking, so that a file swapped for a FIFO after the check above
  // cannot stall the caller.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}
