// The LNG string-table image: how a table is laid out as bytes.
//
//   offset 0       magic 'L' 'N' 'G' 0x01 (0x01474E4C little-endian)
//   offset 4       character-set number of the texts
//   offset 8       a further header number (3 in the tables we ship)
//   offset 12      N, the number of strings
//   offset 16      N pairs (id, offset into the text area), ids ascending
//   16 + 8N        end pair: 0xFFFFFFFF, T (size of the text area)
//   24 + 8N        T bytes of text: the strings in index order, each ended
//                  by a NUL, the first at offset 0
//
// All numbers are unsigned 32-bit little-endian. Reading an image is
// CStrTable::LoadFromMemory; this header only builds them (the table
// compiler, tests, and hosts that write language files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t kLngMagic = 0x01474E4C;
constexpr uint32_t kLngEndId = 0xFFFFFFFF;
constexpr uint32_t kLngHeaderSize = 16;
constexpr uint32_t kLngPairSize = 8;

// Character-set numbers of the header.
constexpr uint32_t kAnsiCharset = 0;
constexpr uint32_t kDefaultCharset = 1;
constexpr uint32_t kRussianCharset = 204;
constexpr uint32_t kEastEuropeCharset = 238;

struct LngEntry {
  uint32_t id;
  std::string text;  // bytes in the table's code page, without the NUL
};

struct LngTable {
  uint32_t charset = kAnsiCharset;
  uint32_t extra = 3;
  std::vector<LngEntry> entries;  // ascending, unique ids, none 0xFFFFFFFF
};

// The image of `table`. The entries must be ascending and unique; texts
// holding a NUL would end early and are the caller's mistake.
std::string BuildLngImage(const LngTable& table);

// Reads an image back into entries, validating it as strictly as
// CStrTable::LoadFromMemory does. Returns false for an invalid image.
bool ParseLngImage(const void* image, size_t size, LngTable* table);
