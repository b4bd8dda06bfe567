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
// All numbers are unsigned 32-bit little-endian. ValidateLngImage is the
// one reader of the layout: CStrTable::LoadFromMemory and ParseLngImage
// both take an image only through it.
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

// Where the parts of a valid image lie: pointers into the image.
struct LngLayout {
  uint32_t charset = 0;
  uint32_t extra = 0;
  uint32_t count = 0;      // N
  uint32_t text_size = 0;  // T
  const unsigned char* pairs = nullptr;  // N + 1 pairs
  const unsigned char* text = nullptr;   // T bytes
  // Id and text offset of pair `i` (0..N).
  uint32_t Id(uint64_t i) const;
  uint32_t Offset(uint64_t i) const;
};

// True when the `size` bytes at `image` are a valid LNG image, with
// `layout` filled: the header is there with the magic, the pairs and the text
// area fit in the image (sizes in 64-bit arithmetic, so a huge N can neither
// overflow nor pass), and every string lies inside the text area and ends
// with its NUL there. Nothing outside the image is ever read.
bool ValidateLngImage(const void* image, size_t size, LngLayout* layout);

// The image of `table`. The entries must be ascending and unique; texts
// holding a NUL would end early and are the caller's mistake.
std::string BuildLngImage(const LngTable& table);

// Reads an image back into entries (ValidateLngImage first). Returns false
// for an invalid image.
bool ParseLngImage(const void* image, size_t size, LngTable* table);
