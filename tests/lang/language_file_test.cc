/*
 * Checks how a language name leads to a table: first to a file in the library's folder, matched
 * without regard to case, then to the built-in resource of that name. LoadFromFile covers the
 * first step alone, LoadLanguage both, and IsLanguageAvailable asks whether either source exists
 * without loading it. Each test redirects the library folder to a temporary one, so the files it
 * writes are the only ones found.
 */
#include "lang/language_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "lang/language.h"
#include "lang/str_table.h"
#include "platform/module.h"
#include "tests/lang/lang_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using lang_test::Image;
using lang_test::Text;
using lang_test::WriteFile;

// A library folder of our own: language files are looked for here.
class LanguageFileTest : public ::testing::Test {
 protected:
  // dir_ is declared before folder_override_, so its path is ready here and the folder outlives
  // the override.
  LanguageFileTest() : folder_override_(dir_.path().c_str()) {}

  std::string File(const std::string& name) const { return dir_.File(name); }

  orblib_test::TempDir dir_{"orblib-lang"};
  platform::ScopedModuleFolderOverride folder_override_;
  void* module_ = platform::OwnModuleHandle();
};

// The trailing slash lets a file name be appended directly. The second half relies on the
// temporary path being longer than seven characters; the result is then 0 and an empty string,
// since a cut path would name some other folder.
TEST_F(LanguageFileTest, ModuleFolderEndsWithItsSlash) {
  char folder[kLanguagePathSize];
  ASSERT_GT(GetModuleFolder(folder, sizeof folder), 0);
  EXPECT_EQ(std::string(folder), dir_.path().string() + "/");
  // A folder that does not fit is not cut.
  char small[8] = "xxxxxxx";
  EXPECT_EQ(GetModuleFolder(small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

TEST_F(LanguageFileTest, LoadsAFileByItsNameWithoutRegardToCase) {
  WriteFile(File("german"), Image({{404, "aus der Datei"}}));
  CStrTable table;
  ASSERT_EQ(table.LoadFromFile("German"), 1);
  EXPECT_EQ(Text(table, 404), "aus der Datei");
  EXPECT_EQ(table.LoadFromFile("GERMAN"), 1);
  // No extension is added or taken away.
  EXPECT_EQ(table.LoadFromFile("german.lng"), 0);
}

// Needs a file system that tells capitals apart, or the three files would be one. "fRENCH" matches
// none exactly; capitals sort before small letters in bytes, so FRENCH comes first.
TEST_F(LanguageFileTest, AnExactNameWinsOverOtherCapitals) {
  WriteFile(File("FRENCH"), Image({{1, "upper"}}));
  WriteFile(File("French"), Image({{1, "exact"}}));
  WriteFile(File("french"), Image({{1, "lower"}}));
  CStrTable table;
  ASSERT_EQ(table.LoadFromFile("French"), 1);
  EXPECT_EQ(Text(table, 1), "exact");
  // Without an exact match the first name in byte order is taken.
  ASSERT_EQ(table.LoadFromFile("fRENCH"), 1);
  EXPECT_EQ(Text(table, 1), "upper");
}

// The file holds 404 alone, so 83, which the built-in German table has, shows whether the two
// sources were merged.
TEST_F(LanguageFileTest, AFileReplacesTheResourceEntirely) {
  WriteFile(File("German"), Image({{404, "nur in der Datei"}}));
  CStrTable table;
  ASSERT_EQ(table.LoadLanguage("German", module_), 1);
  EXPECT_EQ(Text(table, 404), "nur in der Datei");
  // Ids the file lacks are not taken from the GERMAN resource.
  EXPECT_EQ(Text(table, 83), "<none>");
}

// Files of a language's name that are no table: each load fails cleanly,
// and LoadLanguage goes on to the resource of that name.
TEST_F(LanguageFileTest, FilesThatAreNoTableFallBackToTheResource) {
  // A label for failure messages and a function that creates the unusable entry at the given path.
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  };
  const Case cases[] = {
      {"empty file", [](const std::string& p) { WriteFile(p, ""); }},
      {"wrong magic",
       [](const std::string& p) {
         // Valid apart from its first byte, so the header check alone has to refuse it.
         std::string image = Image({{404, "x"}});
         image[0] = 'M';
         WriteFile(p, image);
       }},
      {"truncated",
       [](const std::string& p) {
         WriteFile(p, Image({{404, "abc"}}).substr(0, 30));
       }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"dangling link",
       [](const std::string& p) { std::filesystem::create_symlink(p + "-missing", p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = File("Russian");
    c.make(path);
    CStrTable table;
    // For the fifo this call must also return: a plain blocking open for reading waits for a
    // writer, and there is none.
    EXPECT_EQ(table.LoadFromFile("Russian"), 0);
    // A failed load must leave no partial entries behind.
    EXPECT_EQ(table.count, 0u);
    ASSERT_EQ(table.LoadLanguage("Russian", module_), 1);
    // Images built by the test helper carry character set 0 by default, so 204 shows that the
    // resource was loaded.
    EXPECT_EQ(table.charset, 204u);  // the RUSSIAN resource
    // The next case creates its own entry at the same path. For the link this removes the link
    // itself, not its target.
    std::filesystem::remove(path);
  }
}

TEST_F(LanguageFileTest, UnreadableFileIsPassedOver) {
  // Permission bits do not stop root from reading, so the load would succeed there.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  WriteFile(File("German"), Image({{404, "x"}}));
  chmod(File("German").c_str(), 0);
  CStrTable table;
  EXPECT_EQ(table.LoadFromFile("German"), 0);
  EXPECT_EQ(IsLanguageAvailable("German", nullptr), 1);  // the resource
}

// sub/German is a valid table that really exists, so its refusal comes from the slash in the name
// and not from a missing file. The existence test must refuse the same names as the loader.
TEST_F(LanguageFileTest, NamesCannotLeadOutOfTheFolder) {
  std::filesystem::create_directory(File("sub"));
  WriteFile(File("sub/German"), Image({{1, "below"}}));
  WriteFile(dir_.path().parent_path().string() + "/" + dir_.path().filename().string() + "-Outside",
            Image({{1, "outside"}}));
  CStrTable table;
  for (const char* name : {"sub/German", "../German", "..", ".", "", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(table.LoadFromFile(name), 0);
    EXPECT_EQ(LanguageFileExists(name), 0);
  }
  EXPECT_EQ(table.LoadFromFile(nullptr), 0);
  const std::string long_name(300, 'a');
  EXPECT_EQ(IsLanguageFileName(long_name.c_str()), 0);
  // This file lies beside the temporary folder, not inside it, so it is removed separately.
  std::filesystem::remove(dir_.path().parent_path().string() + "/" +
                          dir_.path().filename().string() + "-Outside");
}

// A file that cannot be loaded still makes French available, so a caller must be ready for a later
// load to fail. A directory does not count as a file: Italian stays unavailable after one of that
// name is created.
TEST_F(LanguageFileTest, AvailabilityTestsExistenceOnly) {
  WriteFile(File("french"), "not a table at all");
  EXPECT_EQ(IsLanguageAvailable("French", module_), 1);
  EXPECT_EQ(IsLanguageAvailable("Italian", module_), 0);
  EXPECT_EQ(IsLanguageAvailable("german", module_), 1);  // resource GERMAN
  EXPECT_EQ(IsLanguageAvailable("ENGLISH", module_), 1);
  std::filesystem::create_directory(File("Italian"));
  EXPECT_EQ(IsLanguageAvailable("Italian", module_), 0);
}

}  // namespace
