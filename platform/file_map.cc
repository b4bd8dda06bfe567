/*
 * Maps whole files read-only and looks files up by path. MappedFile owns at most one mapping
 * through data_ and size_, which are set together once mmap has succeeded and cleared together by
 * Close. FindFileNoCase relies on FileReadable for both its exact try and its folder scan, so a
 * name it reports belonged to a regular file that could be opened at that moment.
 */
#include "platform/file_map.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace platform {

MappedFile::~MappedFile() { Close(); }

int MappedFile::Open(const char* path) {
  // Runs before the path check, so a failed Open leaves the object empty instead of still showing
  // the previous file.
  Close();
  if (path == nullptr || path[0] == '\0') return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
    close(fd);
    return 0;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* view = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after the descriptor is closed.
  close(fd);
  if (view == MAP_FAILED) return 0;
  data_ = static_cast<const uint8_t*>(view);
  size_ = size;
  return 1;
}

void MappedFile::Close() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

int FileReadable(const char* path) {
  if (path == nullptr || path[0] == '\0') return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct stat st;
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  return regular ? 1 : 0;
}

int FindFileNoCase(const char* folder, const char* name, char* buffer, int size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  if (folder == nullptr || name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr ||
      strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
    return 0;
  }
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  std::string found;
  if (FileReadable((base + name).c_str())) {
    found = name;
  } else {
    // An empty folder means the current directory; base stays empty, so the result is then the
    // bare name.
    DIR* dir = opendir(base.empty() ? "." : base.c_str());
    if (dir == nullptr) return 0;
    while (const dirent* entry = readdir(dir)) {
      // A directory whose name matches fails FileReadable, and the scan goes on to later entries.
      if (strcasecmp(entry->d_name, name) == 0 && FileReadable((base + entry->d_name).c_str())) {
        found = entry->d_name;
        break;
      }
    }
    closedir(dir);
  }
  if (found.empty()) return 0;
  const std::string path = base + found;
  // The NUL needs room too: a 10-character path fits a size of 11 but not 10.
  if (buffer == nullptr || size <= 0 || path.size() >= static_cast<size_t>(size)) return 0;
  memcpy(buffer, path.c_str(), path.size() + 1);
  return 1;
}

}  // namespace platform
