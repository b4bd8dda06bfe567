// Single-byte Windows code pages of the string tables, and their conversion
// to and from UTF-8.
//
// The texts of a table are bytes in one code page (Windows-1252 for ENGLISH
// and GERMAN, Windows-1251 for RUSSIAN; 1250 is known for language files of
// central European languages). The table sources in lang/data are UTF-8 and
// are converted when compiled; a host that prints texts on a UTF-8 terminal
// converts them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// 1 for the code pages known here: 1250, 1251, 1252.
bool IsKnownCodePage(int code_page);

// The code page that a Windows character-set number stands for (the charset
// header field of a table): 204 gives 1251, 238 gives 1250, anything else
// 1252. A table's own text id 2, where present, is the better witness.
int CodePageOfCharset(uint32_t charset);

// True when `byte` stands for a character in `code_page`.
bool IsDefinedInCodePage(int code_page, unsigned char byte);

// Converts the NUL-terminated `text` into UTF-8 in `out` of `out_size` bytes
// (NUL included), cut before a character that would not fit, always
// terminated. Bytes the code page leaves undefined become U+FFFD; an unknown
// code page is read as 1252. Returns the number of bytes placed.
int CodePageToUtf8(int code_page, const char* text, char* out, int out_size);
std::string CodePageToUtf8(int code_page, std::string_view text);

// Like CodePageToUtf8 for a text that mixes the tables' own texts with bytes
// from outside (a comment or a log quotes a server's reply as it came): each
// run of bytes of 0x80 and above that is well-formed UTF-8 is kept as it is,
// every other byte is converted from the code page. No text of the built-in
// tables holds such a run, so their texts convert as before.
int MixedTextToUtf8(int code_page, const char* text, char* out, int out_size);

// Converts UTF-8 into the code page. Fails on malformed UTF-8, on a character
// the code page lacks and on an unknown code page; `bad_offset` (may be null)
// then receives the offset of the offending input.
bool Utf8ToCodePage(int code_page, std::string_view utf8, std::string* out, size_t* bad_offset);
