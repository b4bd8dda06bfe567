/*
 * Checks how LocaleLanguageEnglishName maps locale texts to English language names. One table ties
 * the mapping to languageList, a second covers spellings and locales that name no language, and
 * the last test covers the buffer limits. The first two go through NameOf, the last calls the
 * function directly.
 */
#include "platform/locale.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "lang/language.h"

namespace {

// The buffer starts uninitialised and the returned length is ignored, so this relies on a
// terminated text being written for null and unknown locales too.
std::string NameOf(const char* locale) {
  char buffer[64];
  platform::LocaleLanguageEnglishName(locale, buffer, sizeof buffer);
  return buffer;
}

// One locale for every language of the list, so that each can be chosen.
const struct {
  const char* locale;
  // Has to equal the entry's displayName letter for letter, because the test looks displayName up
  // among the names reached.
  const char* name;
} kListLocales[] = {
    {"af_ZA.UTF-8", "Afrikaans"},
    {"ar_EG.UTF-8", "Arabic"},
    {"eu_ES.UTF-8", "Basque"},
    {"be_BY.UTF-8", "Belarusian"},
    {"bg_BG.CP1251", "Bulgarian"},
    {"ca_ES@valencia", "Catalan"},
    {"zh_CN.GB18030", "Chinese (China)"},
    {"zh_TW.Big5", "Chinese (Taiwan)"},
    {"hr_HR", "Croatian"},
    {"cs_CZ.UTF-8", "Czech"},
    {"da_DK", "Danish"},
    {"nl_NL@euro", "Dutch"},
    {"en_AU.UTF-8", "English"},
    {"en_GB.UTF-8", "English (United Kingdom)"},
    {"en_US", "English (United States)"},
    {"et_EE", "Estonian"},
    {"fo_FO", "Faeroese"},
    {"fi_FI", "Finnish"},
    {"fr_FR.UTF-8", "French"},
    {"fr_CA.UTF-8", "French (Canadian)"},
    {"de_AT.UTF-8", "German"},
    {"el_GR", "Greek"},
    {"he_IL", "Hebrew"},
    {"hu_HU", "Hungarian"},
    {"is_IS", "Icelandic"},
    {"id_ID", "Indonesian"},
    {"it_IT", "Italian"},
    {"ja_JP.eucJP", "Japanese"},
    {"ko_KR.EUC-KR", "Korean"},
    {"lv_LV", "Latvian"},
    {"lt_LT", "Lithuanian"},
    {"ms_MY", "Bahasa Malaysia"},
    {"nb_NO.UTF-8", "Norwegian"},
    {"pl_PL", "Polish"},
    {"pt_PT", "Portuguese"},
    {"pt_BR.UTF-8", "Portuguese (Brazilian)"},
    {"ro_RO", "Romanian"},
    {"ru_RU.KOI8-R", "Russian"},
    {"sr_RS@latin", "Serbian"},
    {"sk_SK", "Slovak"},
    {"sl_SI", "Slovenian"},
    {"es_MX.UTF-8", "Spanish"},
    {"sv_SE", "Swedish"},
    {"th_TH", "Thai"},
    {"tr_TR", "Turkish"},
    {"uk_UA", "Ukrainian"},
    {"uz_UZ@cyrillic", "Uzbek"},
    {"vi_VN", "Vietnamese"},
};

TEST(Locale, EveryLanguageOfTheListIsReachable) {
  std::set<std::string> reached;
  for (const auto& c : kListLocales) {
    EXPECT_EQ(NameOf(c.locale), c.name) << c.locale;
    reached.insert(NameOf(c.locale));
  }
  // A set counts 1 or 0, so a language added to the list without a row in kListLocales fails here.
  for (const LanguageEntry& entry : languageList) {
    EXPECT_EQ(reached.count(entry.displayName), 1u) << entry.displayName;
  }
}

TEST(Locale, FormsOfLocaleTexts) {
  // The territory can decide the name: zh alone gives China, zh_HK gives Taiwan. Irish is named
  // although the list lacks it, so a name returned is no proof of a list entry.
  const struct {
    const char* locale;
    const char* name;
  } cases[] = {
      {"de", "German"},
      {"DE_de", "German"},
      {"de-DE", "German"},
      {"de_DE.UTF-8@euro", "German"},
      {"zh", "Chinese (China)"},
      {"zh_HK.UTF-8", "Chinese (Taiwan)"},
      {"pt", "Portuguese"},
      {"en", "English"},
      {"iw_IL", "Hebrew"},
      {"nn_NO", "Norwegian"},
      {"no_NO", "Norwegian"},
      {"in_ID", "Indonesian"},
      {"ga_IE", "Irish"},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {"", ""},
      {"xx_YY", ""},
      {"d", ""},
      {"deutsch", ""},
      {"1a_BC", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NameOf(c.locale), c.name) << c.locale;
  EXPECT_EQ(NameOf(nullptr), "");
}

TEST(Locale, NameIsCutToTheBuffer) {
  char small[8] = "zzzzzzz";
  // The full name has 24 characters; eight bytes hold seven and the NUL, which cuts right after
  // "English". The result counts the characters without the NUL.
  EXPECT_EQ(platform::LocaleLanguageEnglishName("en_GB", small, sizeof small), 7);
  EXPECT_STREQ(small, "English");
  EXPECT_EQ(platform::LocaleLanguageEnglishName("en_GB", small, 0), 0);
}

}  // namespace
