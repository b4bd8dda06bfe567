// ByteReader: reads numbers and byte runs out of a buffer of known length,
// every read checked against what is left, in the spirit of c-ares'
// ares_buf. A read that does not fit fails, leaves the position where it
// was, and marks the reader failed, so a parser may read a whole header and
// test ok() once.
//
//   platform::ByteReader in(image, size);
//   uint32_t magic = 0, count = 0;
//   in.U32le(&magic);
//   in.U32le(&count);
//   if (!in.ok()) return false;
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class ByteReader {
 public:
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const unsigned char*>(data)), size_(data != nullptr ? size : 0) {}

  bool U8(uint8_t* out);
  bool U16be(uint16_t* out);
  bool U32le(uint32_t* out);
  // Points *out at the next `n` bytes (inside the buffer) and moves past them.
  bool Bytes(size_t n, const unsigned char** out);
  bool Skip(size_t n);
  // Moves to byte `offset` from the start; fails beyond the end.
  bool Seek(size_t offset);

  size_t position() const { return pos_; }
  size_t left() const { return size_ - pos_; }
  bool ok() const { return ok_; }

  // A little-endian 32-bit number at `offset` of `data` (`size` bytes),
  // without moving anything: false when it does not lie inside.
  static bool U32leAt(const void* data, size_t size, uint64_t offset, uint32_t* out);

 private:
  bool Take(size_t n, const unsigned char** out);

  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace platform
