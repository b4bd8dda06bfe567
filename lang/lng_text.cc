/*
 * Converts between the editable UTF-8 source of a string table and an LngTable holding bytes of
 * one code page. ParseLngSource goes through the lines once, takes settings from the '@' lines and
 * passes each quoted text to ParseQuoted, which converts it at once; that is why the headers must
 * come first. The entries are then sorted, checked for duplicate ids and given the text that names
 * the code page. FormatLngSource goes the other way and writes bytes that have no plain character
 * as escapes, so that parsing restores them.
 */
#include "lang/lng_text.h"

#include <algorithm>
#include <cstdint>

#include "lang/code_page.h"

namespace {

// Takes decimal digits only, with no sign. Ten digits suffice for 4294967295, and the largest
// ten-digit number fits easily in 64 bits, so the sum cannot overflow before the range check.
// Leading zeros count towards the ten.
bool ParseNumber(std::string_view s, uint32_t* value) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Converts the quoted text that starts at `s` (just after the opening quote)
// into code-page bytes. `rest` receives what follows the closing quote.
bool ParseQuoted(std::string_view s, int code_page, std::string* out, std::string_view* rest,
                 std::string* error) {
  out->clear();
  std::string pending;  // UTF-8 awaiting conversion
  // Converts the characters gathered so far and appends them to `out`. It has to run before a raw
  // byte is added and at the closing quote, or the bytes would be out of order or lost.
  auto flush = [&]() {
    std::string converted;
    size_t bad = 0;
    if (!Utf8ToCodePage(code_page, pending, &converted, &bad)) {
      *error = "text not representable in code page " + std::to_string(code_page) + " near \"" +
               pending.substr(bad, 8) + "\"";
      return false;
    }
    out->append(converted);
    pending.clear();
    return true;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      if (!flush()) return false;
      *rest = s.substr(i + 1);
      return true;
    }
    if (c == '\0') {
      *error = "NUL inside a text";
      return false;
    }
    if (c != '\\') {
      pending.push_back(c);
      continue;
    }
    // A backslash at the very end leaves the loop, not just this step, and is reported as a
    // missing closing quote.
    if (++i >= s.size()) break;
    switch (s[i]) {
      case 'r':
        pending.push_back('\r');
        break;
      case 'n':
        pending.push_back('\n');
        break;
      case 't':
        pending.push_back('\t');
        break;
      case '"':
        pending.push_back('"');
        break;
      case '\\':
        pending.push_back('\\');
        break;
      case 'x': {
        int hi = i + 1 < s.size() ? HexDigit(s[i + 1]) : -1;
        int lo = i + 2 < s.size() ? HexDigit(s[i + 2]) : -1;
        // Positions past the end count as -1, so a cut escape fails here too. 00 is refused
        // because a NUL would end the text early in the image.
        if (hi < 0 || lo < 0 || (hi == 0 && lo == 0)) {
          *error = "\\x needs two hex digits and may not be 00";
          return false;
        }
        // The byte goes straight to the output without conversion, so even one the code page
        // leaves undefined can be written. \xE9 gives 14 * 16 + 9 = 233.
        if (!flush()) return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own step moves past the 'x'.
        i += 2;
        break;
      }
      default:
        *error = std::string("unknown escape \\") + s[i];
        return false;
    }
  }
  *error = "missing closing quote";
  return false;
}

}  // namespace

// `source` is written only on success; a failure leaves it as it was and puts the reason into
// `error`.
bool ParseLngSource(std::string_view text, LngSource* source, std::string* error) {
  LngSource result;
  size_t line_no = 0;
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(line_no) + ": " + what;
    return false;
  };
  bool seen_entry = false;
  while (!text.empty()) {
    ++line_no;
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without a newline is still parsed, and the empty rest then ends the loop.
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '@') {
      if (seen_entry) return fail("header lines must come before the first text");
      size_t gap = line.find_first_of(" \t");
      // For "@charset 204" the gap is at 8, so the key is the 7 characters after the '@'.
      std::string_view key = line.substr(1, gap == std::string_view::npos ? line.size() : gap - 1);
      uint32_t value;
      if (gap == std::string_view::npos || !ParseNumber(Trim(line.substr(gap)), &value))
        return fail("header line needs a decimal number");
      if (key == "charset") {
        result.table.charset = value;
      } else if (key == "extra") {
        result.table.extra = value;
      } else if (key == "codepage") {
        // Checked here, so that every later text is converted with a code page the converter
        // knows.
        if (!IsKnownCodePage(static_cast<int>(value))) return fail("unknown code page");
        result.code_page = static_cast<int>(value);
      } else {
        return fail("unknown header @" + std::string(key));
      }
      continue;
    }
    // The first quote separates the id from the text; escaped quotes can only come after it and
    // are left to ParseQuoted.
    size_t quote = line.find('"');
    uint32_t id;
    if (quote == std::string_view::npos || !ParseNumber(Trim(line.substr(0, quote)), &id))
      return fail("expected an id and a quoted text");
    if (id == kLngEndId) return fail("id 4294967295 marks the end of the index");
    std::string what;
    std::string bytes;
    std::string_view rest;
    if (!ParseQuoted(line.substr(quote + 1), result.code_page, &bytes, &rest, &what))
      return fail(what);
    if (!Trim(rest).empty()) return fail("text after the closing quote");
    result.table.entries.push_back({id, std::move(bytes)});
    seen_entry = true;
  }
  auto& entries = result.table.entries;
  // The source may list its ids in any order, while the image needs them ascending. Sorting also
  // brings equal ids side by side, so comparing neighbours finds every duplicate.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LngEntry& a, const LngEntry& b) { return a.id < b.id; });
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].id == entries[i - 1].id) {
      line_no = 0;
      *error = "id " + std::to_string(entries[i].id) + " appears twice";
      return false;
    }
  }
  // Id 2 names the code page of the texts, so that a host can convert them;
  // it is added when missing and must agree with @codepage when present.
  const std::string code_page = std::to_string(result.code_page);
  // The search gives the place where id 2 belongs, so inserting there keeps the entries sorted.
  auto named = std::lower_bound(entries.begin(), entries.end(), kCodePageTextId,
                                [](const LngEntry& e, uint32_t id) { return e.id < id; });
  if (named == entries.end() || named->id != kCodePageTextId) {
    entries.insert(named, {kCodePageTextId, code_page});
  } else if (named->text != code_page) {
    *error = "id 2 names code page \"" + named->text + "\" but @codepage is " + code_page;
    return false;
  }
  *source = std::move(result);
  return true;
}

// Writes the header lines before the texts, as ParseLngSource demands, with the code page that the
// texts below are converted from.
std::string FormatLngSource(const LngTable& table, int code_page) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out += "@charset " + std::to_string(table.charset) + "\n";
  out += "@extra " + std::to_string(table.extra) + "\n";
  out += "@codepage " + std::to_string(code_page) + "\n\n";
  for (const LngEntry& e : table.entries) {
    // Parsing adds the code page back; leaving it out lets a translator
    // change the code page in one place.
    if (e.id == kCodePageTextId && e.text == std::to_string(code_page)) continue;
    out += std::to_string(e.id);
    out += "\t\"";
    std::string run;  // defined bytes awaiting conversion
    // Converts the waiting plain bytes and must run before each escape is written, or the escape
    // would come ahead of the characters in front of it.
    auto flush = [&]() {
      out += CodePageToUtf8(code_page, run);
      run.clear();
    };
    for (char c : e.text) {
      auto b = static_cast<unsigned char>(c);
      const char* escape = nullptr;
      switch (c) {
        case '\r':
          escape = "\\r";
          break;
        case '\n':
          escape = "\\n";
          break;
        case '\t':
          escape = "\\t";
          break;
        case '"':
          escape = "\\\"";
          break;
        case '\\':
          escape = "\\\\";
          break;
        default:
          break;
      }
      if (escape != nullptr) {
        flush();
        // Control characters and bytes without a character would not survive as plain text, so
        // they become \x with exactly two digits: byte 0x01 is written as \x01. The fixed length
        // keeps a digit that follows in the text from being read as part of the escape.
        out += escape;
      } else if (b < 0x20 || b == 0x7F || !IsDefinedInCodePage(code_page, b)) {
        flush();
        out += "\\x";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
      } else {
        run.push_back(c);
      }
    }
    flush();
    out += "\"\n";
  }
  return out;
}
