// Every input saved under fuzz/regressions/<name>/ (each once made a fuzz
// target crash) and every seed of fuzz/corpus/<name>/, replayed through the
// target's own entry. The entries check what the code promises and abort
// on a broken promise; the sanitizer builds catch the rest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#define FUZZ_TARGET_LIST(X) \
  X(email)                  \
  X(dns)                    \
  X(smtp_reply)             \
  X(socks5)                 \
  X(lng)                    \
  X(settings)               \
  X(resolv_conf)             \
  X(quality)

#define DECLARE_ENTRY(name) int FuzzEntry_##name(const uint8_t* data, size_t size);
FUZZ_TARGET_LIST(DECLARE_ENTRY)

namespace {

namespace fs = std::filesystem;

struct Target {
  const char* name;
  int (*entry)(const uint8_t*, size_t);
};

// What a failure shows of the case.
void PrintTo(const Target& c, std::ostream* os) { *os << c.name; }

#define TARGET_ROW(name) Target{#name, FuzzEntry_##name},
const Target kTargets[] = {FUZZ_TARGET_LIST(TARGET_ROW)};

const fs::path kFuzzDir = ORBLIB_FUZZ_DIR;

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return files;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FuzzReplayTest : public testing::TestWithParam<Target> {
 protected:
  // Runs every file of `dir` through the entry; returns how many ran.
  size_t Replay(const fs::path& dir) {
    size_t count = 0;
    for (const fs::path& file : FilesIn(dir)) {
      SCOPED_TRACE(file.string());
      const std::vector<uint8_t> bytes = ReadBytes(file);
      EXPECT_EQ(GetParam().entry(bytes.data(), bytes.size()), 0);
      ++count;
    }
    return count;
  }
};

TEST_P(FuzzReplayTest, SavedCrashInputsRunClean) {
  Replay(kFuzzDir / "regressions" / GetParam().name);
}

TEST_P(FuzzReplayTest, SeedCorpusRunsClean) {
  // Every target has seeds; a target without them would fuzz blind.
  EXPECT_GT(Replay(kFuzzDir / "corpus" / GetParam().name), 0u);
}

TEST_P(FuzzReplayTest, EmptyAndOneByteInputsRunClean) {
  EXPECT_EQ(GetParam().entry(nullptr, 0), 0);
  for (int b = 0; b < 256; ++b) {
    const uint8_t byte = static_cast<uint8_t>(b);
    EXPECT_EQ(GetParam().entry(&byte, 1), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplayTest, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<Target>& target) { return std::string(target.param.name); });

// Saved inputs under a folder no target reads would never be replayed.
TEST(FuzzRegressionFolders, EveryFolderNamesATarget) {
  std::set<std::string> names;
  for (const Target& t : kTargets) names.insert(t.name);
  for (const char* area : {"regressions", "corpus"}) {
    std::error_code ec;
    if (!fs::is_directory(kFuzzDir / area, ec)) continue;
    for (const fs::directory_entry& e : fs::directory_iterator(kFuzzDir / area)) {
      EXPECT_TRUE(names.count(e.path().filename().string()) == 1) << e.path();
    }
  }
  // And every program under fuzz/ is in the table above.
  for (const fs::directory_entry& e : fs::directory_iterator(kFuzzDir)) {
    const std::string file = e.path().filename().string();
    const std::string suffix = "_fuzz.cc";
    if (file.size() > suffix.size() && file.compare(file.size() - suffix.size(), suffix.size(), suffix) == 0) {
      EXPECT_TRUE(names.count(file.substr(0, file.size() - suffix.size())) == 1) << file;
    }
  }
}

}  // namespace
