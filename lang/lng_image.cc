/*
 * Lays a string table out as bytes and reads it back. ValidateLngImage fills an LngLayout with
 * pointers into the caller's buffer, which must therefore outlive the layout. Id and Offset do not
 * check their index against the count, so they may be used only for pairs known to lie in the
 * image. ParseLngImage copies the texts out, so its result does not depend on the buffer.
 */
#include "lang/lng_image.h"

#include <utility>

#include "platform/byte_reader.h"

namespace {

// Low byte first whatever the host's byte order: kLngMagic comes out as 4C 4E 47 01.
void PutU32(std::string* out, uint32_t v) {
  char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
               static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out->append(b, 4);
}

// A number inside the part of the image ValidateLngImage has checked.
uint32_t U32At(const unsigned char* p, uint64_t offset) {
  uint32_t value = 0;
  platform::ByteReader::U32leAt(p, static_cast<size_t>(offset) + 4, offset, &value);
  return value;
}

}  // namespace

uint32_t LngLayout::Id(uint64_t i) const { return U32At(pairs, i * kLngPairSize); }
uint32_t LngLayout::Offset(uint64_t i) const { return U32At(pairs, i * kLngPairSize + 4); }

bool ValidateLngImage(const void* image, size_t size, LngLayout* layout) {
  platform::ByteReader in(image, size);
  uint32_t magic = 0;
  LngLayout l;
  in.U32le(&magic);
  in.U32le(&l.charset);
  in.U32le(&l.extra);
  in.U32le(&l.count);
  if (!in.ok() || magic != kLngMagic) return false;
  // One pair more than N, for the end pair. With N = 0xFFFFFFFF this is 34359738368, where 32-bit
  // arithmetic would wrap to 0 and pass the comparison below.
  const uint64_t pairs_size = (static_cast<uint64_t>(l.count) + 1) * kLngPairSize;
  if (pairs_size > in.left() || !in.Bytes(static_cast<size_t>(pairs_size), &l.pairs)) return false;
  l.text_size = l.Offset(l.count);
  if (!in.Bytes(l.text_size, &l.text)) return false;
  // Each string runs from its offset to the next pair's, its NUL last.
  for (uint64_t i = 0; i < l.count; ++i) {
    const uint32_t begin = l.Offset(i);
    const uint32_t end = l.Offset(i + 1);
    // Even an empty string takes one byte, its NUL, so equal offsets are refused. The test of
    // `end` must come before the read of the byte in front of it.
    if (begin >= end || end > l.text_size || l.text[end - 1] != '\0') return false;
  }
  *layout = l;
  return true;
}

std::string BuildLngImage(const LngTable& table) {
  std::string out;
  PutU32(&out, kLngMagic);
  PutU32(&out, table.charset);
  PutU32(&out, table.extra);
  PutU32(&out, static_cast<uint32_t>(table.entries.size()));
  // Each text takes its length plus one: "Hi" and "" get the offsets 0 and 3, and the end pair
  // carries 4 as the size of the text area.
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
  LngLayout layout;
  if (!ValidateLngImage(image, size, &layout)) return false;
  LngTable result;
  result.charset = layout.charset;
  result.extra = layout.extra;
  result.entries.reserve(layout.count);
  for (uint64_t i = 0; i < layout.count; ++i) {
    const uint32_t begin = layout.Offset(i);
    const uint32_t end = layout.Offset(i + 1);
    result.entries.push_back(
        {layout.Id(i), std::string(reinterpret_cast<const char*>(layout.text) + begin, end - begin - 1)});
  }
  *table = std::move(result);
  return true;
}
