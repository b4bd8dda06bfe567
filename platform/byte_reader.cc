/*
 * Decodes numbers from a bounded buffer. Reads pass through Take, which checks the bound and moves
 * the position; a failure sticks, as no later success sets ok_ back.
 */
#include "platform/byte_reader.h"

namespace platform {

bool ByteReader::Take(size_t n, const unsigned char** out) {
  // pos_ never exceeds size_, so the subtraction cannot wrap, while pos_ + n could.
  if (n > size_ - pos_) {
    ok_ = false;
    return false;
  }
  *out = data_ + pos_;
  pos_ += n;
  return true;
}

bool ByteReader::U8(uint8_t* out) {
  const unsigned char* p = nullptr;
  if (!Take(1, &p)) return false;
  *out = p[0];
  return true;
}

bool ByteReader::U16be(uint16_t* out) {
  const unsigned char* p = nullptr;
  if (!Take(2, &p)) return false;
  *out = static_cast<uint16_t>((p[0] << 8) | p[1]);
  return true;
}

// Bytes 78 56 34 12 give 0x12345678.
bool ByteReader::U32le(uint32_t* out) {
  const unsigned char* p = nullptr;
  if (!Take(4, &p)) return false;
  *out = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return true;
}

bool ByteReader::Bytes(size_t n, const unsigned char** out) { return Take(n, out); }

bool ByteReader::Skip(size_t n) {
  const unsigned char* p = nullptr;
  return Take(n, &p);
}

bool ByteReader::Seek(size_t offset) {
  // An offset equal to the size is allowed and leaves nothing to read.
  if (offset > size_) {
    ok_ = false;
    return false;
  }
  pos_ = offset;
  return true;
}

bool ByteReader::U32leAt(const void* data, size_t size, uint64_t offset, uint32_t* out) {
  // Checked in 64 bits before the cast to size_t below can narrow the offset.
  if (data == nullptr || offset > size || size - offset < 4) return false;
  ByteReader reader(data, size);
  reader.Seek(static_cast<size_t>(offset));
  return reader.U32le(out);
}

}  // namespace platform
