#include "lang/str_table.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "lang/code_page.h"
#include "lang/language_file.h"
#include "lang/lng_image.h"
#include "lang/lng_text.h"
#include "lang/strtable_resources.h"
#include "platform/file_map.h"
#include "platform/init_order.h"
#include "platform/module.h"

namespace {

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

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
  while (Retired* r = retired_) {
    retired_ = r->next;
    delete[] r->index;
    delete[] r->text;
    delete r;
  }
}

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
  const auto* bytes = static_cast<const unsigned char*>(image);
  if (bytes == nullptr || size < kLngHeaderSize) return 0;
  magic = GetU32(bytes);
  charset = GetU32(bytes + 4);
  extra = GetU32(bytes + 8);
  const uint32_t n = GetU32(bytes + 12);
  if (magic != kLngMagic) return 0;

  // Sizes are checked against the image before anything is allocated, in
  // 64-bit arithmetic, so a huge count can neither overflow nor make us
  // allocate more than the image could hold.
  const uint64_t pairs_end = kLngHeaderSize + (static_cast<uint64_t>(n) + 1) * kLngPairSize;
  if (pairs_end > size) return 0;
  const unsigned char* pairs = bytes + kLngHeaderSize;
  const uint32_t text_size = GetU32(pairs + static_cast<uint64_t>(n) * kLngPairSize + 4);
  if (text_size > size - pairs_end) return 0;
  const unsigned char* area = bytes + pairs_end;

  // Every string must lie inside the text area and end with its NUL there:
  // its bytes run from its offset to the next pair's offset.
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t begin = GetU32(pairs + i * kLngPairSize + 4);
    const uint32_t end = GetU32(pairs + (i + 1) * kLngPairSize + 4);
    if (begin >= end || end > text_size || area[end - 1] != '\0') return 0;
  }

  auto* new_index = new (std::nothrow) StrTablePair[static_cast<size_t>(n) + 1];
  // At least one byte, so an empty table (N = 0, T = 0) still owns a text.
  auto* new_text = new (std::nothrow) char[text_size > 0 ? text_size : 1];
  if (new_index == nullptr || new_text == nullptr) {
    delete[] new_index;
    delete[] new_text;
    return 0;
  }
  for (uint64_t i = 0; i <= n; ++i) {
    new_index[i].id = GetU32(pairs + i * kLngPairSize);
    new_index[i].offset = GetU32(pairs + i * kLngPairSize + 4);
  }
  if (text_size > 0) memcpy(new_text, area, text_size);
  index = new_index;
  text = new_text;
  count = n;
  return 1;
}

int CStrTable::LoadFromResource(const char* name, void* module) {
  MtLock lock(this);
  const uint8_t* data = nullptr;
  size_t size = 0;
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
  return LoadFromMemory(file.data(), file.size());
}

int CStrTable::LoadLanguage(const char* name, void* module) {
  return LoadLanguage(LanguageFolder(), name, module);
}

int CStrTable::LoadLanguage(const LanguageFolder& folder, const char* name, void* module) {
  MtLock lock(this);
  if (LoadFromFile(folder, name)) return 1;
  return LoadFromResource(name, module);
}

const char* CStrTable::FindOwn(uint32_t id, int* length) const {
  if (id == kLngEndId || count == 0) return nullptr;
  uint32_t low = 0;
  uint32_t high = count;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const uint32_t found = index[middle].id;
    if (found == id) {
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
  Clear();
  magic = other->magic;
  charset = other->charset;
  extra = other->extra;
  count = other->count;
  index = other->index;
  text = other->text;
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
  buffer[0] = '\0';
  char folder[kLanguagePathSize];
  const int n = platform::OwnModuleFolder(folder, sizeof folder);
  // OwnModuleFolder cuts a folder that does not fit: treat that as unknown.
  if (n <= 0 || n >= static_cast<int>(sizeof folder) - 1 || n >= size) return 0;
  memcpy(buffer, folder, static_cast<size_t>(n) + 1);
  return n;
}
