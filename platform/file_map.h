// Read-only views of whole files (open + mmap), for loaders that read a
// file once and copy what they need.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Maps all of the existing regular file `path` read-only. Returns 1 on
  // success; 0 when the file is missing, not a regular file, empty (an empty
  // file cannot be mapped) or cannot be opened or mapped.
  int Open(const char* path);
  void Close();

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

// 1 when `path` names an existing regular file that can be opened for
// reading (it is closed again at once), else 0.
int FileReadable(const char* path);

// Looks in `folder` (with or without its trailing '/') for an entry named
// `name` without regard to ASCII letter case, preferring an exact match,
// and writes its full path into `buffer`. Returns 1 when found, else 0 and
// an empty text (also when the path does not fit: a cut path would name
// another file). `name` must be a plain file name.
int FindFileNoCase(const char* folder, const char* name, char* buffer, int size);

}  // namespace platform
