/*
 * Checks how the chosen language is read from the store: the family key is opened first, then
 * LangName is read through it into the caller's buffer. Only a stored text with its NUL and at
 * most 127 characters counts; otherwise the result is an empty string and length 0.
 */
#include "frame/registry_keys.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "orblib/settings.h"
#include "tests/support/config_dir.h"

namespace {

using namespace platform;

class LanguageKey : public testing::Test {
 protected:
  orblib_test::ScopedConfigDir config_;

  void StoreLangName(uint32_t type, const std::string& bytes) {
    ScopedRegKey key;
    ASSERT_EQ(kRegOk, RegCreateKey(nullptr, "Software\\Velmora Ltd\\Quillfen\\Language", kKeyAllAccess, key.receive()));
    ASSERT_EQ(kRegOk, RegSetValue(key.get(), "LangName", type, bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  std::string Read(int size = 128) {
    RegKey* family = OpenLanguageFamilyKey();
    char buffer[256];
    // The filler makes the strlen check below meaningful: the result must be terminated by the
    // call itself, and the returned length must be that of the cut text.
    memset(buffer, 'X', sizeof buffer);
    const int n = ReadChosenLanguage(family, buffer, size);
    RegCloseKey(family);
    EXPECT_EQ(static_cast<int>(strlen(buffer)), n);
    return buffer;
  }
};

TEST_F(LanguageKey, MissingFamilyKeyIsNotAnError) {
  EXPECT_EQ(nullptr, OpenLanguageFamilyKey());
  char buffer[8] = "stale";
  EXPECT_EQ(0, ReadChosenLanguage(nullptr, buffer, sizeof buffer));
  EXPECT_STREQ("", buffer);
}

TEST_F(LanguageKey, FamilyKeyExistsWhenOnlyTheLibraryKeyDoes) {
  // Saving creates the library key along with its parents, so the family key exists although no
  // language was chosen.
  CM_settings().SaveParamToRegistry("LangName", "German");  // the library key's own value, not the choice
  RegKey* family = OpenLanguageFamilyKey();
  ASSERT_NE(nullptr, family);
  char buffer[128];
  EXPECT_EQ(0, ReadChosenLanguage(family, buffer, sizeof buffer));
  RegCloseKey(family);
}

TEST_F(LanguageKey, ChosenLanguageCases) {
  struct Case {
    const char* what;
    uint32_t type;
    std::string bytes;
    const char* expected;
  };
  // The limit includes the NUL: 127 + 1 = 128 bytes pass, while 129 give an empty text, not a cut
  // one. A null `expected` stands for 127 times 'a'.
  const Case cases[] = {
      {"text", kRegSz, std::string("Russian\0", 8), "Russian"},
      {"any name", kRegSz, std::string("MyOwnLanguage\0", 14), "MyOwnLanguage"},
      {"127 characters", kRegSz, std::string(127, 'a') + '\0', nullptr},
      {"128 characters", kRegSz, std::string(128, 'a') + '\0', ""},
      {"no NUL", kRegSz, "German", ""},
      {"binary", kRegBinary, std::string("German\0", 7), ""},
      {"dword", kRegDword, std::string("\x01\x00\x00\x00", 4), ""},
      {"empty", kRegSz, std::string("\0", 1), ""},
  };
  for (const Case& c : cases) {
    StoreLangName(c.type, c.bytes);
    const std::string expected = c.expected ? c.expected : std::string(127, 'a');
    EXPECT_EQ(expected, Read()) << c.what;
  }
}

TEST_F(LanguageKey, CutToTheCallersBuffer) {
  StoreLangName(kRegSz, std::string("Portuguese\0", 11));
  // Size 5 leaves four characters and the NUL.
  EXPECT_EQ("Port", Read(5));
}

}  // namespace
