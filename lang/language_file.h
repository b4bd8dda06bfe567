// Language files: LNG tables that lie beside the library, named after their
// language ("German", "French_Canadian") with no extension.
#pragma once

#include <string>
#include <vector>

// Capacity of the paths built here.
constexpr int kLanguagePathSize = 4096;

// 1 when `name` can name a file in the library's folder: not empty, at most
// 255 characters, no '/', not "." or "..". A name from the registry must not
// lead outside the folder.
int IsLanguageFileName(const char* name);

// Looks in the library's folder for a regular file called `name`, without
// regard to ASCII letter case (an exact match wins; of several others the
// first in byte order), and writes its full path into `path` of `size`
// characters. Returns 1 when found, else 0 and an empty text. Only stat() is
// used to judge candidates, so a directory, a FIFO or a device of that name
// is passed over without being opened.
int FindLanguageFile(const char* name, char* path, int size);

// 1 when the language file `name` exists and can be opened for reading
// (it is closed again at once).
int LanguageFileExists(const char* name);

// The library's folder, for many lookups in a row by one thread: the folder
// is listed at most once, not once per name (the language steps ask for
// every language of the list, and the folder may be a system library folder
// of thousands of files).
class LanguageFolder {
 public:
  LanguageFolder();

  // As FindLanguageFile and LanguageFileExists.
  int Find(const char* name, char* path, int size) const;
  int Exists(const char* name) const;

 private:
  std::string base_;  // the folder with its '/'; empty: unknown
  // Its entries in byte order, listed at the first name that is not found
  // exactly as written.
  mutable bool listed_ = false;
  mutable std::vector<std::string> names_;
};
