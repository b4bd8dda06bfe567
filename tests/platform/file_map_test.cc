/*
 * Checks the read-only mapping of a file, the test for a regular file and the search for a file
 * name in any letter case, all against real files in a temporary directory. The functions answer 1
 * or 0, and a refusal leaves an empty result: null data from the mapping, an empty path from the
 * search.
 */
#include "platform/file_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

void Write(const std::string& path, const std::string& bytes) {
  // Binary mode keeps the bytes as given, and the stream closes on return, so the file is complete
  // before a test opens it.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

TEST(MappedFile, MapsWholeFileReadOnly) {
  orblib_test::TempDir dir;
  // The length is given because the bytes hold NULs: 3 letters, 4 header bytes and 5 of " tail"
  // make 12. Without it the string would end after the fourth byte.
  const std::string bytes("LNG\x01\x00\x00\x00 tail", 12);
  Write(dir.File("German"), bytes);
  platform::MappedFile map;
  ASSERT_EQ(1, map.Open(dir.File("German").c_str()));
  ASSERT_EQ(bytes.size(), map.size());
  EXPECT_EQ(0, memcmp(bytes.data(), map.data(), bytes.size()));
  map.Close();
  EXPECT_EQ(nullptr, map.data());
  EXPECT_EQ(0u, map.size());
}

TEST(MappedFile, RefusesWhatCannotBeMapped) {
  orblib_test::TempDir dir;
  Write(dir.File("empty"), "");
  mkdir(dir.File("folder").c_str(), 0700);
  platform::MappedFile map;
  EXPECT_EQ(0, map.Open(dir.File("missing").c_str()));
  // A mapping cannot have length zero, so an empty file is refused like a missing one.
  EXPECT_EQ(0, map.Open(dir.File("empty").c_str()));
  EXPECT_EQ(0, map.Open(dir.File("folder").c_str()));
  EXPECT_EQ(0, map.Open(""));
  EXPECT_EQ(0, map.Open(nullptr));
  EXPECT_EQ(nullptr, map.data());
}

TEST(FileReadable, OnlyRegularFiles) {
  orblib_test::TempDir dir;
  Write(dir.File("French"), "x");
  EXPECT_EQ(1, platform::FileReadable(dir.File("French").c_str()));
  EXPECT_EQ(0, platform::FileReadable(dir.File("Dutch").c_str()));
  EXPECT_EQ(0, platform::FileReadable(dir.path().c_str()));
}

TEST(FindFileNoCase, MatchesWithoutLetterCase) {
  orblib_test::TempDir dir;
  Write(dir.File("GERMAN"), "x");
  // Two names that differ only in case need a file system that tells them apart.
  Write(dir.File("russian"), "x");
  Write(dir.File("Russian"), "y");
  char path[512];
  ASSERT_EQ(1, platform::FindFileNoCase(dir.path().c_str(), "German", path, sizeof path));
  EXPECT_EQ(dir.File("GERMAN"), path);
  // An exact match wins over one that differs in case.
  ASSERT_EQ(1, platform::FindFileNoCase((dir.path().string() + "/").c_str(), "Russian", path, sizeof path));
  EXPECT_EQ(dir.File("Russian"), path);
  EXPECT_EQ(0, platform::FindFileNoCase(dir.path().c_str(), "French", path, sizeof path));
  // The path found by the search before must be cleared, not left standing.
  EXPECT_STREQ("", path);
  // The name must be a plain entry of the directory; a path or a step upwards finds nothing.
  EXPECT_EQ(0, platform::FindFileNoCase(dir.path().c_str(), "../etc", path, sizeof path));
  EXPECT_EQ(0, platform::FindFileNoCase(dir.path().c_str(), "..", path, sizeof path));
  char small[8];
  // A path that does not fit is refused whole, never cut, since a cut path would name another
  // file.
  EXPECT_EQ(0, platform::FindFileNoCase(dir.path().c_str(), "German", small, sizeof small));
  EXPECT_STREQ("", small);
}

}  // namespace
