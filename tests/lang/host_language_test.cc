// The host's language extension: listing the languages, choosing one for
// the process, and converting the tables' texts to UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "lang/str_table.h"
#include "orblib/extensions.h"
#include "platform/module.h"
#include "tests/lang/lang_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using lang_test::Image;
using lang_test::Text;
using lang_test::WriteFile;

// Gives each test an empty library folder and both global tables in built-in English. Member order
// matters: the folder must exist before the override takes its path, and destruction runs
// backwards, so the tables are emptied first and the folder goes last.
class HostLanguageTest : public ::testing::Test {
 protected:
  HostLanguageTest() : folder_override_(folder_.path().c_str()) {
    defStrTable.LoadFromResource("ENGLISH", platform::OwnModuleHandle());
    strTable.LoadFromResource("ENGLISH", platform::OwnModuleHandle());
  }

  // Reads through the global strTable, so it shows the language in force at the moment of the
  // call.
  std::string Utf8(uint32_t id) {
    char out[512];
    InterfaceTextToUtf8(strTable.Find(id, nullptr), out, sizeof out);
    return out;
  }

  orblib_test::TempDir folder_{"orblib-hostlang"};
  platform::ScopedModuleFolderOverride folder_override_;
  lang_test::GlobalTablesReset reset_;
};

// A language counts as installed through a file or a built-in resource: French comes from the file
// written here, the other three from the library. The valid indexes are 0 to 47, and both
// neighbours give null or 0.
TEST_F(HostLanguageTest, ListsTheLanguagesAndWhichAreInstalled) {
  WriteFile(folder_.File("french"), Image({{1,
                                            "Fran\xE7"
                                            "ais"}}));
  ASSERT_EQ(GetLanguageCount(), 48);
  EXPECT_STREQ(GetLanguageName(0), "Afrikaans");
  EXPECT_STREQ(GetLanguageName(31), "Malay");
  EXPECT_STREQ(GetLanguageName(47), "Vietnamese");
  EXPECT_EQ(GetLanguageName(-1), nullptr);
  EXPECT_EQ(GetLanguageName(48), nullptr);
  std::string installed;
  for (int i = 0; i < GetLanguageCount(); ++i) {
    // Appends in index order with a blank after each name, so the expected string ends with a
    // blank.
    if (IsLanguageInstalled(i)) installed += std::string(GetLanguageName(i)) + " ";
  }
  EXPECT_EQ(installed, "English French German Russian ");
  EXPECT_EQ(IsLanguageInstalled(48), 0);
}

TEST_F(HostLanguageTest, ChoosesALanguageByNameOrEnglishName) {
  EXPECT_EQ(SetInterfaceLanguage("russian"), 1);
  EXPECT_EQ(Utf8(481), "Существует");
  EXPECT_EQ(GetInterfaceCodePage(), 1251);
  EXPECT_EQ(SetInterfaceLanguage("German"), 1);
  EXPECT_EQ(Utf8(535), "Prüfen");
  // GERMAN's header names character set 238; its texts are Windows-1252.
  EXPECT_EQ(GetInterfaceCodePage(), 1252);
  // The listed name "Portuguese (Brazilian)" leads to a file called Brazilian. Its image holds
  // just ids 1 and 2, which leaves 481 to the default.
  WriteFile(folder_.File("Brazilian"), Image({{1, "Portugu\xEAs"}, {2, "1252"}}));
  EXPECT_EQ(SetInterfaceLanguage("Portuguese (Brazilian)"), 1);
  EXPECT_EQ(Utf8(1), "Português");
  // What the file lacks comes from the default table.
  EXPECT_EQ(Utf8(481), "Exist");
}

// Covers a file that is no table, a language with neither file nor resource, an empty name and
// null. Each gives 0, and Russian must still be in force after all four.
TEST_F(HostLanguageTest, ALanguageThatDoesNotLoadLeavesTheCurrentOne) {
  ASSERT_EQ(SetInterfaceLanguage("Russian"), 1);
  WriteFile(folder_.File("Klingon"), "not a table");
  EXPECT_EQ(SetInterfaceLanguage("Klingon"), 0);
  EXPECT_EQ(SetInterfaceLanguage("Italian"), 0);
  EXPECT_EQ(SetInterfaceLanguage(""), 0);
  EXPECT_EQ(SetInterfaceLanguage(nullptr), 0);
  EXPECT_EQ(Utf8(481), "Существует");
}

// A worker may still be copying a text it found when the host changes the
// language: the texts handed out before the change stay readable.
TEST_F(HostLanguageTest, TextsFoundBeforeAChangeStayReadable) {
  ASSERT_EQ(SetInterfaceLanguage("German"), 1);
  const char* before = FindString(481, nullptr);
  ASSERT_NE(before, nullptr);
  // Two changes in a row, so keeping only the most recently replaced table would not be enough:
  // the pointer belongs to the German one, two steps back.
  ASSERT_EQ(SetInterfaceLanguage("Russian"), 1);
  ASSERT_EQ(SetInterfaceLanguage("English"), 1);
  EXPECT_STREQ(before, "Existiert");
  EXPECT_EQ(Utf8(481), "Exist");
}

TEST_F(HostLanguageTest, ConversionIsBoundedAndToleratesNull) {
  ASSERT_EQ(SetInterfaceLanguage("Russian"), 1);
  // Five bytes hold two Cyrillic letters of two bytes each and the NUL, hence the result 4.
  char out[5] = "zzzz";
  EXPECT_EQ(InterfaceTextToUtf8(strTable.Find(481, nullptr), out, sizeof out), 4);
  EXPECT_STREQ(out, "Су");
  EXPECT_EQ(InterfaceTextToUtf8(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(InterfaceTextToUtf8("x", out, 0), 0);
}

// With strTable empty the code page follows defStrTable: 1252 while that holds English, 1251 once
// RUSSIAN is loaded into it.
TEST_F(HostLanguageTest, AnEmptyTableTellsTheDefaultsCodePage) {
  strTable.LoadFromMemory(nullptr, 0);
  EXPECT_EQ(GetInterfaceCodePage(), 1252);
  defStrTable.LoadFromResource("RUSSIAN", platform::OwnModuleHandle());
  EXPECT_EQ(GetInterfaceCodePage(), 1251);
}

}  // namespace
