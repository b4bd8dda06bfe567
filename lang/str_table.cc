/*
 * Loads a string table from an image and answers id lookups by binary search, then from the
 * fallback table. A load by name finds the bytes of a file or resource and hands them to
 * LoadFromMemory, which checks them, copies them into owned arrays and publishes these only once
 * both are filled. Public methods call one another with the lock held, so it has to be recursive.
 */
#include "lang/str_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lang/code_page.h"
#include "lang/language_file.h"
#include "lang/lng_image.h"
#include "lang/lng_text.h"
#include "lang/strtable_resources.h"
#include "platform/byte_reader.h"
#include "platform/file_map.h"
#include "platform/init_order.h"
#include "platform/module.h"

CStrTable::CStrTable(CStrTable* fallback_table)
    : magic(0),
      charset(kDefaultCharset),
      extra(3),
      count(0),
      index(nullptr),
      text(nullptr),
      fallback(fallback_table) {}

CStrTable::~CStrTable() {
  MtLock lock(this);
  Clear();
  // Frees what Adopt set aside. The next link is read before its node is deleted.
  while (Retired* r = retired_) {
    retired_ = r->next;
    delete[] r->index;
    delete[] r->text;
    delete r;
  }
}

// Frees the arrays at once, so texts Find handed out from them end here, unlike in Adopt. The
// header numbers and the retired list stay.
void CStrTable::Clear() {
  delete[] index;
  delete[] text;
  index = nullptr;
  text = nullptr;
  count = 0;
}

int CStrTable::LoadFromMemory(const void* image, size_t size) {
  MtLock lock(this);
  Clear();
  // The header's numbers are kept even when the rest of the image fails
  // (none is taken from an image too short for the whole header).
  if (image == nullptr || size < kLngHeaderSize) return 0;
  platform::ByteReader header(image, size);
  uint32_t n = 0;
  header.U32le(&magic);
  header.U32le(&charset);
  header.U32le(&extra);
  header.U32le(&n);
  if (!header.ok()) return 0;
  LngLayout layout;
  if (!ValidateLngImage(image, size, &layout)) return 0;

  // The extra pair is the end pair: its offset gives the last string its length.
  auto* new_index = new (std::nothrow) StrTablePair[static_cast<size_t>(layout.count) + 1];
  // At least one byte, so an empty table (N = 0, T = 0) still owns a text.
  auto* new_text = new (std::nothrow) char[layout.text_size > 0 ? layout.text_size : 1];
  // Either allocation may have failed alone; delete[] of a null pointer does nothing, so both can
  // be released.
  if (new_index == nullptr || new_text == nullptr) {
    delete[] new_index;
    delete[] new_text;
    return 0;
  }
  // Runs to count inclusive to take the end pair too. The 64-bit counter can pass even the largest
  // 32-bit count, where a 32-bit one would loop forever.
  for (uint64_t i = 0; i <= layout.count; ++i) {
    new_index[i].id = layout.Id(i);
    new_index[i].offset = layout.Offset(i);
  }
  if (layout.text_size > 0) memcpy(new_text, layout.text, layout.text_size);
  index = new_index;
  text = new_text;
  count = layout.count;
  return 1;
}

int CStrTable::LoadFromResource(const char* name, void* module) {
  MtLock lock(this);
  const uint8_t* data = nullptr;
  size_t size = 0;
  // LoadFromMemory is not reached on this path, so the table must be emptied here.
  if (!FindStrTableResource(module, name, &data, &size)) {
    Clear();
    return 0;
  }
  return LoadFromMemory(data, size);
}

int CStrTable::LoadFromFile(const char* name) {
  return LoadFromFile(LanguageFolder(), name);
}

int CStrTable::LoadFromFile(const LanguageFolder& folder, const char* name) {
  MtLock lock(this);
  char path[kLanguagePathSize];
  platform::MappedFile file;
  if (!folder.Find(name, path, sizeof path) || !file.Open(path)) {
    Clear();
    return 0;
  }
  // The table copies what it needs, so nothing points into the mapping once `file` goes out of
  // scope.
  return LoadFromMemory(file.data(), file.size());
}

int CStrTable::LoadLanguage(const char* name, void* module) {
  return LoadLanguage(LanguageFolder(), name, module);
}

int CStrTable::LoadLanguage(const LanguageFolder& folder, const char* name, void* module) {
  MtLock lock(this);
  // The lock is held over both attempts, so no other thread sees the table left empty by a failed
  // file load.
  if (LoadFromFile(folder, name)) return 1;
  return LoadFromResource(name, module);
}

// Binary search over the half-open range [low, high); it needs the index sorted by ascending id.
// `length` is left untouched on a miss.
const char* CStrTable::FindOwn(uint32_t id, int* length) const {
  if (id == kLngEndId || count == 0) return nullptr;
  uint32_t low = 0;
  uint32_t high = count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const uint32_t found = index[middle].id;
    if (found == id) {
      // Strings lie back to back, so the next pair's offset marks the end: offsets 10 and 16 give
      // 16 - 10 - 1 = 5 characters, the 1 being the NUL.
      if (length != nullptr) {
        *length = static_cast<int>(index[middle + 1].offset - index[middle].offset - 1);
      }
      return text + index[middle].offset;
    }
    if (id < found) {
      high = middle;
    } else {
      low = middle + 1;
    }
  }
  return nullptr;
}

// Takes this table's lock before the other's, so code that needs both must keep to the same order.
// An empty `other` still counts as taken over and leaves this table empty.
int CStrTable::Adopt(CStrTable* other) {
  if (other == nullptr || other == this) return 0;
  MtLock lock(this);
  MtLock other_lock(other);
  if (index != nullptr || text != nullptr) {
    // Without memory to keep the old contents, keep the table as it is.
    auto* r = new (std::nothrow) Retired{index, text, retired_};
    if (r == nullptr) return 0;
    retired_ = r;
    index = nullptr;
    text = nullptr;
  }
  // The old arrays now belong to the retired node, so this frees nothing and only resets the
  // count.
  Clear();
  magic = other->magic;
  charset = other->charset;
  extra = other->extra;
  count = other->count;
  index = other->index;
  text = other->text;
  // Without these resets the destructor of `other` would free arrays this table now owns.
  other->index = nullptr;
  other->text = nullptr;
  other->count = 0;
  return 1;
}

bool CStrTable::HasStrings() {
  MtLock lock(this);
  return count != 0;
}

int CStrTable::CodePage() {
  MtLock lock(this);
  if (count == 0 && fallback != nullptr && fallback != this) return fallback->CodePage();
  // Uses FindOwn, not Find, so that the fallback's id 2 is not taken for this table's. A text
  // without a leading number gives 0 from atoi; an unknown page leaves the choice to the character
  // set.
  if (const char* named = FindOwn(kCodePageTextId, nullptr)) {
    const int code_page = atoi(named);
    if (IsKnownCodePage(code_page)) return code_page;
  }
  return CodePageOfCharset(charset);
}

const char* CStrTable::Find(uint32_t id, int* length) {
  MtLock lock(this);
  if (const char* own = FindOwn(id, length)) return own;
  if (fallback != nullptr && fallback != this) return fallback->Find(id, length);
  if (length != nullptr) *length = 0;
  return nullptr;
}

// Built in this order before the library's attach, after `control`.
CStrTable strTable __attribute__((init_priority(ORBLIB_INIT_STRING_TABLE))) (&defStrTable);
CStrTable defStrTable __attribute__((init_priority(ORBLIB_INIT_DEFAULT_STRING_TABLE)));

const char* FindString(uint32_t id, int* length) {
  return strTable.Find(id, length);
}

int GetModuleFolder(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  // Each failure below then leaves an empty text.
  buffer[0] = '\0';
  char folder[kLanguagePathSize];
  const int n = platform::OwnModuleFolder(folder, sizeof folder);
  // OwnModuleFolder cuts a folder that does not fit: treat that as unknown.
  if (n <= 0 || n >= static_cast<int>(sizeof folder) - 1 || n >= size) return 0;
  memcpy(buffer, folder, static_cast<size_t>(n) + 1);
  return n;
}
