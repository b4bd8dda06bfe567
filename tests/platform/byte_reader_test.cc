// ByteReader: every read checked against what is left; a failed read moves
// nothing and marks the reader.
#include "platform/byte_reader.h"

#include <gtest/gtest.h>

namespace {

TEST(ByteReader, ReadsInOrderAndStopsAtTheEnd) {
  // Four bytes for a little-endian number, two for a big-endian one, and a single byte left to
  // make the second U16be fail.
  const unsigned char data[] = {0x4C, 0x4E, 0x47, 0x01, 0x12, 0x34, 0xAB};
  platform::ByteReader in(data, sizeof data);
  uint32_t magic = 0;
  uint16_t word = 0;
  uint8_t byte = 0;
  EXPECT_TRUE(in.U32le(&magic));
  EXPECT_EQ(magic, 0x01474E4Cu);
  EXPECT_TRUE(in.U16be(&word));
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(in.left(), 1u);
  EXPECT_FALSE(in.U16be(&word));  // one byte left: nothing read, position kept
  EXPECT_EQ(word, 0x1234);
  EXPECT_FALSE(in.ok());
  EXPECT_EQ(in.position(), 6u);
  // The mark left by the failed read does not block a later read that fits.
  EXPECT_TRUE(in.U8(&byte));
  EXPECT_EQ(byte, 0xAB);
  EXPECT_FALSE(in.U8(&byte));
}

TEST(ByteReader, RunsSkipsAndSeeksStayInside) {
  const unsigned char data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  platform::ByteReader in(data, sizeof data);
  const unsigned char* run = nullptr;
  EXPECT_TRUE(in.Skip(2));
  EXPECT_TRUE(in.Bytes(3, &run));
  // Bytes hands out a pointer into the caller's data, not a copy, so the data must outlive the
  // run.
  EXPECT_EQ(run, data + 2);
  EXPECT_FALSE(in.Bytes(4, &run));  // 3 left
  // Position 5 plus this length would wrap round to 4, so the length has to be compared with what
  // is left, never added first.
  EXPECT_FALSE(in.Skip(static_cast<size_t>(-1)));
  // The end itself is a valid position with nothing left to read; one past it is refused.
  EXPECT_TRUE(in.Seek(8));
  EXPECT_EQ(in.left(), 0u);
  EXPECT_FALSE(in.Seek(9));
  EXPECT_EQ(in.position(), 8u);
}

TEST(ByteReader, NumbersAtAnOffsetAndAnEmptyBuffer) {
  const unsigned char data[6] = {0, 0, 0x78, 0x56, 0x34, 0x12};
  uint32_t v = 0;
  EXPECT_TRUE(platform::ByteReader::U32leAt(data, sizeof data, 2, &v));
  EXPECT_EQ(v, 0x12345678u);
  // Only three bytes remain from offset 3.
  EXPECT_FALSE(platform::ByteReader::U32leAt(data, sizeof data, 3, &v));
  // Offset plus four would wrap to 3 and look valid.
  EXPECT_FALSE(platform::ByteReader::U32leAt(data, sizeof data, UINT64_MAX, &v));
  EXPECT_FALSE(platform::ByteReader::U32leAt(nullptr, 6, 0, &v));
  platform::ByteReader none(nullptr, 100);  // no data: nothing to read
  uint8_t b = 0;
  EXPECT_FALSE(none.U8(&b));
  EXPECT_EQ(none.left(), 0u);
}

}  // namespace
