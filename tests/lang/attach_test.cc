// The attach of liborblib.so chooses the language before main() runs: this
// program links the shared library alone and starts with a German locale
// and an empty per-user store (set by CTest), so texts come in German from
// the tables, then from the default table and the string resource.
#include <gtest/gtest.h>

#include <string>

#include "orblib/control.h"

namespace {

std::string Load(unsigned long id, int size = 512) {
  std::string buffer(static_cast<size_t>(size), '\0');
  CLibStrings().InitString(id, buffer.data(), size);
  return buffer.c_str();
}

TEST(LanguageAttach, InstallsTheTableCallback) {
  EXPECT_NE(control.stringCallback, nullptr);
}

TEST(LanguageAttach, GermanLocaleGivesGermanTexts) {
  EXPECT_EQ(Load(83), "DNS-ANTWORT: angefragte Domain nicht gefunden (3)");
  EXPECT_EQ(Load(1), "Deutsch");
  EXPECT_EQ(Load(2), "1252");
  EXPECT_EQ(Load(535),
            "Pr\xFC"
            "fen");
}

TEST(LanguageAttach, WhatNoTableHoldsComesFromTheStringResource) {
  EXPECT_EQ(Load(1000), "### RUSSIAN RESOURCES ###");
  EXPECT_EQ(Load(1081),
            "\xCE\xD2\xC2\xC5\xD2 DNS: \xEE\xF8\xE8\xE1\xEA\xE0 \xF4\xEE\xF0\xEC\xE0\xF2\xE0 "
            "\xE8\xEC\xE5\xED\xE8 \xE4\xEE\xEC\xE5\xED\xE0 (1)");
  EXPECT_EQ(Load(420), "");
}

TEST(LanguageAttach, TextsAreCutToTheBuffer) {
  EXPECT_EQ(Load(481, 4), "Exi");
}

}  // namespace
