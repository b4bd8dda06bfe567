#include "lang/lng_image.h"

#include <utility>

namespace {

void PutU32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
               static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out->append(b, 4);
}

uint32_t GetU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

std::string BuildLngImage(const LngTable& table) {
  std::string out;
  PutU32(&out, kLngMagic);
  PutU32(&out, table.charset);
  PutU32(&out, table.extra);
  PutU32(&out, static_cast<uint32_t>(table.entries.size()));
  uint32_t offset = 0;
  for (const LngEntry& e : table.entries) {
    PutU32(&out, e.id);
    PutU32(&out, offset);
    offset += static_cast<uint32_t>(e.text.size()) + 1;
  }
  PutU32(&out, kLngEndId);
  PutU32(&out, offset);
  for (const LngEntry& e : table.entries) {
    out.append(e.text);
    out.push_back('\0');
  }
  return out;
}

bool ParseLngImage(const void* image, size_t size, LngTable* table) {
  const auto* bytes = static_cast<const unsigned char*>(image);
  if (bytes == nullptr || size < kLngHeaderSize || GetU32(bytes) != kLngMagic) return false;
  uint64_t count = GetU32(bytes + 12);
  uint64_t index_end = kLngHeaderSize + (count + 1) * kLngPairSize;
  if (index_end > size) return false;
  const unsigned char* pairs = bytes + kLngHeaderSize;
  uint64_t text_size = GetU32(pairs + count * kLngPairSize + 4);
  if (text_size > size - index_end) return false;
  const unsigned char* text = bytes + index_end;
  LngTable result;
  result.charset = GetU32(bytes + 4);
  result.extra = GetU32(bytes + 8);
  result.entries.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t begin = GetU32(pairs + i * kLngPairSize + 4);
    uint32_t end = GetU32(pairs + (i + 1) * kLngPairSize + 4);
    if (begin >= end || end > text_size || text[end - 1] != '\0') return false;
    result.entries.push_back(
        {GetU32(pairs + i * kLngPairSize),
         std::string(reinterpret_cast<const char*>(text) + begin, end - begin - 1)});
  }
  *table = std::move(result);
  return true;
}
