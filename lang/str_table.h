// CStrTable: one language's string table, loaded from an LNG image (see
// lang/lng_image.h) held in memory, in the library's STRTABLE resources or
// in a language file beside the library.
//
// The library keeps two: `strTable`, the chosen language, and `defStrTable`,
// the default language. A lookup in `strTable` that finds nothing asks
// `defStrTable`, while still holding its own lock, so the two locks are
// always taken in that order. StrTableLoadString, the string callback
// installed at attach, answers from them and then from the built-in string
// resource.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lang/mt_object.h"

class LanguageFolder;

struct StrTablePair {
  uint32_t id;
  uint32_t offset;  // from the start of the text area
};

class CStrTable : public CMtObject {
 public:
  CStrTable() : CStrTable(nullptr) {}
  // `fallback`, when not null, answers the ids this table lacks.
  explicit CStrTable(CStrTable* fallback);
  virtual ~CStrTable();

  // Each member below holds the table's lock for its whole run, and each
  // load replaces the contents: on failure the table is left empty.

  // Loads the LNG image of `size` bytes. Besides the header, index and text
  // area fitting in the image, every string must lie inside the text area
  // and end with a NUL there, so that no lookup can read outside it.
  // Returns 1 on success, 0 on failure.
  int LoadFromMemory(const void* image, size_t size);
  // Loads the STRTABLE resource `name` (matched without regard to case) of
  // `module`. 0 when there is none or it is not a valid table.
  int LoadFromResource(const char* name, void* module);
  // Loads the language file `name` (matched without regard to case) in the
  // library's folder through a read-only mapping. 0 when there is no such
  // regular file or it is not a valid table.
  int LoadFromFile(const char* name);
  // LoadFromFile, else LoadFromResource: a file beats the resource.
  int LoadLanguage(const char* name, void* module);
  // The same, looking the file up in a listing of the folder already made.
  int LoadFromFile(const LanguageFolder& folder, const char* name);
  int LoadLanguage(const LanguageFolder& folder, const char* name, void* module);

  // Takes over the contents of `other`, which is left empty; for replacing
  // a table only once its successor has loaded. The contents replaced are
  // kept until the table is destroyed: texts that Find handed out before
  // may still be read by other threads after its lock was left. Returns 1,
  // or 0 when nothing was taken over.
  int Adopt(CStrTable* other);

  // The code page of the texts this table answers with: the number its id 2
  // gives, else the one its character set stands for; an empty table tells
  // its fallback's.
  int CodePage();

  // The NUL-terminated text of `id`, or null; `length` (may be null)
  // receives its length without the NUL, 0 when nothing is found.
  // 0xFFFFFFFF, the id of the end pair, is never found.
  const char* Find(uint32_t id, int* length);

  // Header of the last image loaded (magic is undefined before the first).
  // 1 when the table holds strings.
  bool HasStrings() EXCLUDES(lock_);

  uint32_t magic GUARDED_BY(lock_);
  uint32_t charset GUARDED_BY(lock_);     // 1 (DEFAULT_CHARSET) until loaded
  uint32_t extra GUARDED_BY(lock_);       // 3 until loaded
  uint32_t count GUARDED_BY(lock_);       // strings held; 0 whenever the table is empty
  StrTablePair* index GUARDED_BY(lock_);  // count + 1 pairs, the last the end pair; owned
  char* text GUARDED_BY(lock_);           // the text area; owned
  CStrTable* fallback;                    // set when made, never changed

 private:
  // Contents replaced by Adopt, freed with the table.
  struct Retired {
    StrTablePair* index;
    char* text;
    Retired* next;
  };

  void Clear() REQUIRES(lock_);
  const char* FindOwn(uint32_t id, int* length) const REQUIRES(lock_);

  Retired* retired_ GUARDED_BY(lock_) = nullptr;
};

// The chosen language (falls back to defStrTable) and the default language.
extern CStrTable strTable;
extern CStrTable defStrTable;

// strTable.Find: the chosen language, then the default one.
const char* FindString(uint32_t id, int* length);

// The folder of the library's module file, with its trailing '/', into
// `buffer` of `size` characters; an empty text when the path has no '/' or
// does not fit (a cut folder would name another place). Returns its length.
int GetModuleFolder(char* buffer, int size);

// The string callback: the text of `id` from the tables, else from the
// string resource of `module`. Copies at most size-1 characters, always
// NUL-terminated, and returns how many it copied.
int StrTableLoadString(void* module, uint32_t id, char* buffer, int size);
