// The text form of a string table: what lang/data holds and what a user
// edits to make a language file.
//
//   # a comment
//   @charset 204          header numbers of the image (defaults 0 and 3)
//   @extra 3
//   @codepage 1251        code page the texts are compiled into (default 1252)
//   96	"Try DNS-server %s"
//   423	"------\r\nResult: "
//
// One entry per line: a decimal id, blanks, the text in double quotes.
// Inside the quotes \r \n \t \" \\ are escapes and \xHH is one raw byte of
// the code page; everything else is UTF-8 and is converted to the code page.
// Ids may come in any order but only once each.
//
// Two ids describe the table itself: 1 holds the language's own name
// ("Deutsch") and 2 the number of its code page ("1252"), which a host needs
// to convert the texts. Id 2 is added from @codepage when the source lacks
// it, and must agree with it otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lang/lng_image.h"

constexpr uint32_t kLanguageNameTextId = 1;
constexpr uint32_t kCodePageTextId = 2;

struct LngSource {
  LngTable table;
  int code_page = 1252;
};

// Parses `text`. On failure returns false and puts "line N: what" into
// `error`.
bool ParseLngSource(std::string_view text, LngSource* source, std::string* error);

// Writes `table` as text, converting its texts from `code_page` to UTF-8.
// Bytes the code page lacks, and control characters, are written as \xHH,
// so parsing the result gives the same bytes back. Id 2 is left out when it
// names `code_page`, as parsing adds it.
std::string FormatLngSource(const LngTable& table, int code_page);
