#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/registry_keys.h"
#include "frame/string_resource.h"
#include "lang/language.h"
#include "lang/str_table.h"
#include "lang/strtable_resources.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "tests/lang/lang_test_util.h"
#include "tests/support/temp_dir.h"

namespace {

using lang_test::Image;
using lang_test::Text;
using lang_test::WriteFile;

// Sets an environment variable for a scope, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A fresh per-user store, a library folder of our own and a locale of the
// test's choosing; the global tables are emptied afterwards.
class SelectLanguageTest : public ::testing::Test {
 protected:
  SelectLanguageTest()
      : store_env_("ORBLIB_CONFIG_DIR", store_.path().c_str()),
        folder_override_(folder_.path().c_str()) {}

  void SetLocale(const char* locale) {
    lc_all_.emplace("LC_ALL", nullptr);
    lc_messages_.emplace("LC_MESSAGES", nullptr);
    lang_.emplace("LANG", locale);
  }

  void StoreLangName(uint32_t type, const std::string& bytes) {
    platform::ScopedRegKey key;
    ASSERT_EQ(platform::RegCreateKey(nullptr, "Software\\Velmora Ltd\\Quillfen\\Language",
                                     platform::kKeyAllAccess, key.receive()),
              platform::kRegOk);
    ASSERT_EQ(platform::RegSetValue(key.get(), "LangName", type, bytes.data(),
                                    static_cast<uint32_t>(bytes.size())),
              platform::kRegOk);
  }
  void StoreLangName(const std::string& name) { StoreLangName(platform::kRegSz, name + '\0'); }

  // The language steps of the attach.
  void Select() {
    platform::RegKey* key = OpenLanguageFamilyKey();
    SelectLanguage(module_, key, "English");
    platform::RegCloseKey(key);
  }

  // Id 1 of each table is its language's own name.
  std::string Chosen() { return Text(strTable, 1); }
  std::string Default() { return Text(defStrTable, 1); }

  orblib_test::TempDir store_{"orblib-store"};
  orblib_test::TempDir folder_{"orblib-libdir"};
  ScopedEnv store_env_;
  platform::ScopedModuleFolderOverride folder_override_;
  std::optional<ScopedEnv> lc_all_, lc_messages_, lang_;
  lang_test::GlobalTablesReset reset_;
  void* module_ = platform::OwnModuleHandle();
};

const char kRussianSelfName[] = "\xD0\xF3\xF1\xF1\xEA\xE8\xE9";  // "Русский" in Windows-1251

TEST_F(SelectLanguageTest, GermanFromTheLocale) {
  SetLocale("de_DE.UTF-8");
  Select();
  EXPECT_EQ(Chosen(), "Deutsch");
  EXPECT_EQ(defStrTable.charset, 0u);
  EXPECT_EQ(Default(), "English");
  EXPECT_EQ(strTable.charset, 238u);
  EXPECT_EQ(Text(strTable, 404), "DNS antwortet nicht, bitte DNS-Adresse pr\xFC" "fen.");
  EXPECT_EQ(Text(defStrTable, 404), "DNS not answer, please check DNS address.");
}

TEST_F(SelectLanguageTest, LocaleVariablesInTheirOrder) {
  ScopedEnv all("LC_ALL", "ru_RU.UTF-8");
  ScopedEnv messages("LC_MESSAGES", "de_DE");
  ScopedEnv lang("LANG", "fr_FR");
  Select();
  EXPECT_EQ(Chosen(), kRussianSelfName);
}

TEST_F(SelectLanguageTest, StoredRussianWinsOverTheLocale) {
  SetLocale("de_DE.UTF-8");
  StoreLangName("Russian");
  Select();
  EXPECT_EQ(Chosen(), kRussianSelfName);
  EXPECT_EQ(Default(), "English");
}

TEST_F(SelectLanguageTest, StoredNameInOtherCapitals) {
  StoreLangName("gErMaN");
  Select();
  EXPECT_EQ(Chosen(), "Deutsch");
}

TEST_F(SelectLanguageTest, StoredLanguageWithoutTableGivesTheDefault) {
  SetLocale("de_DE");
  StoreLangName("French");
  Select();
  EXPECT_EQ(Chosen(), "English");
}

TEST_F(SelectLanguageTest, FrenchFileBesideTheLibraryAndAFrenchLocale) {
  WriteFile(folder_.File("French"), Image({{1,
                                            "Fran\xE7"
                                            "ais"},
                                           {83, "domaine introuvable"}}));
  SetLocale("fr_FR.UTF-8");
  Select();
  EXPECT_EQ(Chosen(),
            "Fran\xE7"
            "ais");
  EXPECT_EQ(Text(strTable, 83), "domaine introuvable");
  // What the file lacks comes from the default table.
  EXPECT_EQ(Text(strTable, 481), "Exist");
}

// A German file beside the library stands for the whole language: the
// GERMAN resource is not asked for what the file lacks, the default is.
TEST_F(SelectLanguageTest, GermanFileReplacesTheGermanResource) {
  WriteFile(folder_.File("German"), Image({{1, "Datei"}, {404, "aus der Datei"}}));
  SetLocale("de_DE.UTF-8");
  Select();
  EXPECT_EQ(Chosen(), "Datei");
  EXPECT_EQ(Text(strTable, 404), "aus der Datei");
  EXPECT_EQ(Text(strTable, 481), "Exist");
  EXPECT_EQ(Text(strTable, 83), "DNS REPLY: requested domain not found (3)");
  char buffer[64];
  ASSERT_GT(StrTableLoadString(module_, 404, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "aus der Datei");
}

TEST_F(SelectLanguageTest, StoredNameOfAnUnlistedFile) {
  WriteFile(folder_.File("Klingon"), Image({{1, "tlhIngan Hol"}}));
  StoreLangName("Klingon");
  Select();
  EXPECT_EQ(Chosen(), "tlhIngan Hol");
}

TEST_F(SelectLanguageTest, TheLocaleIsMatchedAgainstTheListOnly) {
  // A file named like the locale's language but not in the list is not taken.
  WriteFile(folder_.File("Irish"), Image({{1, "Gaeilge"}}));
  SetLocale("ga_IE.UTF-8");
  Select();
  EXPECT_EQ(Chosen(), "English");
}

TEST_F(SelectLanguageTest, UnknownOrPlainLocaleGivesTheDefault) {
  for (const char* locale : {"xx_YY.UTF-8", "C", "POSIX", "C.UTF-8", "", "en_US.UTF-8"}) {
    SCOPED_TRACE(locale);
    SetLocale(locale);
    Select();
    EXPECT_EQ(Chosen(), "English");
  }
}

TEST_F(SelectLanguageTest, MalformedStoredValuesCountAsAbsent) {
  SetLocale("de_DE");
  for (size_t length : {128u, 200u}) {
    StoreLangName(std::string(length, 'R'));
    Select();
    EXPECT_EQ(Chosen(), "Deutsch") << length;
  }
  // 127 characters still count as a stored name: not a language, so the
  // default, not the locale.
  StoreLangName(std::string(127, 'R'));
  Select();
  EXPECT_EQ(Chosen(), "English");
  // An empty name counts as none.
  StoreLangName("");
  Select();
  EXPECT_EQ(Chosen(), "Deutsch");
  StoreLangName(platform::kRegSz, "Russian");  // no terminating NUL
  Select();
  EXPECT_EQ(Chosen(), "Deutsch");
  StoreLangName(platform::kRegBinary, std::string("Russian") + '\0');
  Select();
  EXPECT_EQ(Chosen(), "Deutsch");
}

TEST_F(SelectLanguageTest, StoredPathLeadsNowhere) {
  SetLocale("de_DE");
  WriteFile(store_.File("Evil"), Image({{1, "evil"}}));
  StoreLangName("../" + store_.path().filename().string() + "/Evil");
  Select();
  EXPECT_EQ(Chosen(), "English");
}

TEST_F(SelectLanguageTest, NoFamilyKeyGoesToTheLocale) {
  SetLocale("ru_RU.CP1251");
  StoreLangName("German");
  SelectLanguage(module_, nullptr, "English");
  EXPECT_EQ(Chosen(), kRussianSelfName);
}

TEST_F(SelectLanguageTest, AvailableFlagsFollowFilesAndResources) {
  WriteFile(folder_.File("polish"), Image({{1, "Polski"}}));
  Select();
  for (const LanguageEntry& entry : languageList) {
    const std::string name = entry.name;
    const bool expected =
        name == "English" || name == "German" || name == "Russian" || name == "Polish";
    EXPECT_EQ(entry.available, expected ? 1 : 0) << name;
  }
}

TEST_F(SelectLanguageTest, AnAvailableLanguageThatDoesNotLoadGivesTheDefault) {
  WriteFile(folder_.File("Klingon"), "LNG\x01 but no table");
  StoreLangName("Klingon");
  Select();
  EXPECT_EQ(Chosen(), "English");
}

TEST_F(SelectLanguageTest, WithoutEnglishTheFirstAvailableLanguageIsTheDefault) {
  const StrTableResource* all = kBuiltinStrTables;
  ASSERT_EQ(kBuiltinStrTableCount, 3u);
  const StrTableResource without_english[] = {all[2], all[1]};  // RUSSIAN, GERMAN
  ScopedStrTableResources hook(without_english, 2);
  SetLocale("xx");
  Select();
  // German comes before Russian in the list.
  EXPECT_EQ(Default(), "Deutsch");
  EXPECT_EQ(Chosen(), "Deutsch");
}

TEST_F(SelectLanguageTest, WithoutAnyTableEveryTextComesFromTheStringResource) {
  ScopedStrTableResources hook(nullptr, 0);
  SetLocale("de_DE");
  Select();
  EXPECT_EQ(strTable.count, 0u);
  EXPECT_EQ(defStrTable.count, 0u);
  char buffer[64];
  EXPECT_EQ(StrTableLoadString(module_, 436, buffer, sizeof buffer), 28);
  EXPECT_STREQ(buffer, "Parse eror. Void line found.");
}

// The string callback over the tables the selection loaded.
TEST_F(SelectLanguageTest, StringCallbackAsksTableThenDefaultThenResource) {
  const std::string image = Image({{1, "Test"}, {404, "only here"}});
  WriteFile(folder_.File("Testish"), image);
  StoreLangName("Testish");
  Select();
  char buffer[128];
  EXPECT_GT(StrTableLoadString(module_, 404, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "only here");
  // Only the default (ENGLISH) table holds 436, with its own spelling.
  EXPECT_EQ(StrTableLoadString(module_, 436, buffer, sizeof buffer), 29);
  EXPECT_STREQ(buffer, "Parse error. Void line found.");
  // Only the string resource holds the marker 1000.
  EXPECT_GT(StrTableLoadString(module_, 1000, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "### RUSSIAN RESOURCES ###");
  // Nothing holds 420.
  EXPECT_EQ(StrTableLoadString(module_, 420, buffer, sizeof buffer), 0);
  EXPECT_STREQ(buffer, "");
  // Another module's string resource is asked for what the tables lack.
  static const char other = 0;
  EXPECT_EQ(StrTableLoadString(const_cast<char*>(&other), 1000, buffer, sizeof buffer), 0);
}

TEST_F(SelectLanguageTest, StringCallbackCutsToTheBuffer) {
  Select();
  char buffer[4] = "zzz";
  EXPECT_EQ(StrTableLoadString(module_, 481, buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "Exi");
  char one[1] = {'z'};
  EXPECT_EQ(StrTableLoadString(module_, 481, one, 1), 0);
  EXPECT_EQ(one[0], '\0');
  char untouched[4] = "zzz";
  EXPECT_EQ(StrTableLoadString(module_, 481, untouched, 0), 0);
  EXPECT_STREQ(untouched, "zzz");
  EXPECT_EQ(StrTableLoadString(module_, 481, nullptr, 10), 0);
  // Leading and trailing blanks are part of the texts.
  char text[64];
  StrTableLoadString(module_, 99, text, sizeof text);
  EXPECT_STREQ(text, " Secondary DNS result");
  StrTableLoadString(module_, 431, text, sizeof text);
  EXPECT_STREQ(text, "Line %i. ");
}

}  // namespace

namespace {

// Worker threads and the host load texts at once once the tables are in
// place; ThreadSanitizer watches the two tables' locks.
TEST(StringCallback, ServesManyThreadsAtOnce) {
  lang_test::GlobalTablesReset reset;
  void* module = platform::OwnModuleHandle();
  ASSERT_EQ(defStrTable.LoadFromResource("ENGLISH", module), 1);
  ASSERT_EQ(strTable.LoadFromResource("GERMAN", module), 1);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      char buffer[128];
      for (int i = 0; i < 2000; ++i) {
        StrTableLoadString(module, 481, buffer, sizeof buffer);
        if (strcmp(buffer, "Existiert") != 0) ++wrong;
        StrTableLoadString(module, 1000, buffer, sizeof buffer);
        if (strcmp(buffer, "### RUSSIAN RESOURCES ###") != 0) ++wrong;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
