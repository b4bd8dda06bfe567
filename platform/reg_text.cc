/*
 * Turns a registry store into line-based text and back. FormatRegStore writes each key as a
 * bracketed header followed by its value lines; ParseRegStore walks the lines, gives headers to
 * ParseKeyLine and the rest to ParseValueLine, and files values under the latest good header. A
 * line that cannot be read is skipped, not treated as an error for the whole text. Each Put*
 * helper has a reading counterpart, so a change to an escape or a value form must be made on both
 * sides. Key and value names match without regard to ASCII case.
 */
#include "platform/reg_text.h"

#include <cstring>

#include "platform/registry.h"

namespace platform {

namespace {

const char kHex[] = "0123456789abcdef";
// Both lines start with ';', so ParseRegStore skips them when the text is read back.
const char kHeader[] =
    "; Per-user settings of liborblib (Ambrelle). Written by the library:\n"
    "; [key path], then \"value\"=data lines; see platform/reg_text.h.\n";

// Only A-Z is folded, whatever the locale; bytes from 0x80 up must match exactly.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7f; }

void PutHexByte(std::string& out, unsigned char c) {
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Brackets delimit the header and '%' starts an escape, so all three are written as hex: "a[b"
// becomes "a%5bb". Backslashes stay as they are, since they separate the path's parts.
void PutKeyPath(std::string& out, std::string_view path) {
  for (char ch : path) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (!Plain(c) || c == '%' || c == '[' || c == ']') {
      out.push_back('%');
      PutHexByte(out, c);
    } else {
      out.push_back(ch);
    }
  }
}

void PutQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      // The reader accepts just the three escapes made here: a backslash before itself, before a
      // quote, or before x and two hex digits. A newline in the text becomes \x0a, which keeps the
      // value on one line.
      out.push_back(ch);
    } else if (!Plain(c)) {
      out += "\\x";
      PutHexByte(out, c);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
}

void PutHexList(std::string& out, std::string_view bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.push_back(',');
    PutHexByte(out, static_cast<unsigned char>(bytes[i]));
  }
}

void PutValue(std::string& out, const RegValueData& value) {
  PutQuoted(out, value.name);
  out.push_back('=');
  const std::string& b = value.bytes;
  // The quoted form is used only when the single NUL is the last byte. It is left out here and put
  // back by ParseValueLine; strings with no NUL or an inner one take the hex form below, so their
  // exact bytes survive.
  if (value.type == kRegSz && !b.empty() && b.back() == '\0' && b.find('\0') == b.size() - 1) {
    PutQuoted(out, std::string_view(b.data(), b.size() - 1));
  } else if (value.type == kRegDword && b.size() == 4) {
    out += "dword:";
    // The bytes are stored lowest first but written highest first: 78 56 34 12 becomes
    // "dword:12345678".
    for (int i = 3; i >= 0; --i) PutHexByte(out, static_cast<unsigned char>(b[static_cast<size_t>(i)]));
  } else if (value.type == kRegBinary) {
    out += "hex:";
    PutHexList(out, b);
  } else {
    // Fallback for other types and for data that does not suit its type, such as a kRegDword that
    // is not 4 bytes long. The type goes in as hex without leading zeros, at most 8 digits; the
    // do-while still writes "0" for type 0.
    out += "hex(";
    char digits[9];
    int n = 0;
    uint32_t t = value.type;
    do {
      digits[n++] = kHex[t & 15];
      t >>= 4;
    } while (t != 0);
    while (n > 0) out.push_back(digits[--n]);
    out += "):";
    PutHexList(out, b);
  }
  out.push_back('\n');
}

// A cursor over one line; every Take* returns false on a malformed input.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}
  bool AtEnd() const { return pos_ == s_.size(); }
  bool Take(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool TakeWord(const char* word) {
    const size_t n = strlen(word);
    // pos_ never passes the end of the line, so substr cannot throw; a remainder shorter than the
    // word just compares unequal.
    if (s_.substr(pos_, n) != word) return false;
    pos_ += n;
    return true;
  }
  bool TakeHexByte(unsigned char* out) {
    if (pos_ + 2 > s_.size()) return false;
    const int hi = HexDigit(s_[pos_]);
    const int lo = HexDigit(s_[pos_ + 1]);
    if (hi < 0 || lo < 0) return false;
    *out = static_cast<unsigned char>(hi * 16 + lo);
    pos_ += 2;
    return true;
  }
  bool TakeQuoted(std::string* out) {
    // Without an opening quote nothing is consumed, which lets ParseValueLine go on to try the
    // other forms.
    if (!Take('"')) return false;
    out->clear();
    while (pos_ < s_.size()) {
      const char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      const char e = s_[pos_++];
      if (e == '\\' || e == '"') {
        out->push_back(e);
      } else if (e == 'x') {
        unsigned char b;
        if (!TakeHexByte(&b)) return false;
        out->push_back(static_cast<char>(b));
      } else {
        return false;
      }
    }
    return false;  // no closing quote: a cut line
  }
  // "" or "hh" or "hh,hh,..."; must run to the end of the line.
  bool TakeHexList(std::string* out) {
    out->clear();
    // An empty list is valid, because a binary value without data is written as a bare "hex:".
    if (AtEnd()) return true;
    while (true) {
      unsigned char b;
      if (!TakeHexByte(&b)) return false;
      out->push_back(static_cast<char>(b));
      if (AtEnd()) return true;
      if (!Take(',')) return false;
    }
  }
  bool TakeType(uint32_t* type) {
    uint32_t t = 0;
    int digits = 0;
    while (pos_ < s_.size() && HexDigit(s_[pos_]) >= 0) {
      // Eight hex digits fill the 32-bit type; a ninth is refused even if the leading ones are
      // zeros.
      if (++digits > 8) return false;
      t = t * 16 + static_cast<uint32_t>(HexDigit(s_[pos_++]));
    }
    *type = t;
    return digits > 0;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

bool ParseKeyLine(std::string_view line, std::string* path) {
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return false;
  std::string raw;
  for (size_t i = 1; i + 1 < line.size(); ++i) {
    const char c = line[i];
    if (c == '[' || c == ']') return false;
    if (c != '%') {
      raw.push_back(c);
      continue;
    }
    // Both digits must lie before the closing bracket. In "[%41]" the size is 5 and i is 1, so 4 <
    // 5 passes; "[%4]" has size 4 and is refused.
    if (i + 3 >= line.size()) return false;
    const int hi = HexDigit(line[i + 1]);
    const int lo = HexDigit(line[i + 2]);
    if (hi < 0 || lo < 0) return false;
    raw.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  // The check follows decoding so that it also catches a NUL written as %00. JoinKeyPath then
  // drops empty parts, and a header with nothing left, such as "[]", counts as broken.
  if (raw.find('\0') != std::string::npos) return false;
  *path = JoinKeyPath("", raw);
  return !path->empty();
}

bool ParseValueLine(std::string_view line, RegValueData* value) {
  LineReader r(line);
  if (!r.TakeQuoted(&value->name) || !r.Take('=')) return false;
  if (value->name.find('\0') != std::string::npos) return false;
  if (r.TakeQuoted(&value->bytes)) {
    if (!r.AtEnd() || value->bytes.find('\0') != std::string::npos) return false;
    value->type = kRegSz;
    // Restores the terminator that PutValue left out. The "hex(" form below adds nothing and keeps
    // the bytes as listed.
    value->bytes.push_back('\0');
    return true;
  }
  if (r.TakeWord("dword:")) {
    unsigned char b[4];
    for (unsigned char& c : b) {
      if (!r.TakeHexByte(&c)) return false;
    }
    if (!r.AtEnd()) return false;
    value->type = kRegDword;
    // Reverses the digits' order back to lowest byte first, mirroring PutValue.
    value->bytes.assign({static_cast<char>(b[3]), static_cast<char>(b[2]), static_cast<char>(b[1]),
                         static_cast<char>(b[0])});
    return true;
  }
  if (r.TakeWord("hex:")) {
    value->type = kRegBinary;
    return r.TakeHexList(&value->bytes);
  }
  if (r.TakeWord("hex(")) {
    return r.TakeType(&value->type) && r.Take(')') && r.Take(':') && r.TakeHexList(&value->bytes);
  }
  return false;
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Splits both arguments at backslashes and joins the non-empty parts, so leading, trailing and
// doubled separators vanish: "A\" with "\B\\C" gives "A\B\C". The result is empty when neither has
// a non-empty part.
std::string JoinKeyPath(std::string_view parent, std::string_view subkey) {
  std::string out;
  for (std::string_view part : {parent, subkey}) {
    size_t start = 0;
    while (start <= part.size()) {
      size_t end = part.find('\\', start);
      if (end == std::string_view::npos) end = part.size();
      if (end > start) {
        if (!out.empty()) out.push_back('\\');
        out.append(part.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  return out;
}

// Finds only keys with an entry of their own; KeyExists also counts parents implied by a deeper
// path.
RegKeyData* RegStoreData::FindKey(std::string_view path) {
  for (RegKeyData& key : keys) {
    if (SameName(key.path, path)) return &key;
  }
  return nullptr;
}

bool RegStoreData::KeyExists(std::string_view path) const {
  if (path.empty()) return true;
  for (const RegKeyData& key : keys) {
    if (key.path.size() < path.size()) continue;
    // The match must end at a part boundary: with "Software\X" stored, "software" exists but
    // "Soft" does not.
    if (SameName(std::string_view(key.path).substr(0, path.size()), path) &&
        (key.path.size() == path.size() || key.path[path.size()] == '\\')) {
      return true;
    }
  }
  return false;
}

// An existing key keeps its first spelling. A new path is stored as given, so it should already be
// in the form JoinKeyPath produces.
RegKeyData& RegStoreData::AddKey(std::string_view path) {
  if (RegKeyData* key = FindKey(path)) return *key;
  keys.push_back(RegKeyData{std::string(path), {}});
  return keys.back();
}

RegValueData* FindValue(RegKeyData& key, std::string_view name) {
  for (RegValueData& value : key.values) {
    if (SameName(value.name, name)) return &value;
  }
  return nullptr;
}

// Keys without values still get their header, so they survive a round trip.
std::string FormatRegStore(const RegStoreData& store) {
  std::string out = kHeader;
  for (const RegKeyData& key : store.keys) {
    out.push_back('\n');
    out.push_back('[');
    PutKeyPath(out, key.path);
    out += "]\n";
    for (const RegValueData& value : key.values) PutValue(out, value);
  }
  return out;
}

RegStoreData ParseRegStore(std::string_view text) {
  RegStoreData store;
  std::string current;  // path of the key the value lines belong to
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without its line end may have been cut anywhere (a list
    // of hex bytes cut between two bytes still looks whole): drop it.
    if (end == std::string_view::npos) break;
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      std::string path;
      if (ParseKeyLine(line, &path)) {
        store.AddKey(path);
        current = path;
      } else {
        current.clear();  // the values below a broken header have no home
      }
      continue;
    }
    RegValueData value;
    if (current.empty() || !ParseValueLine(line, &value)) continue;
    // FindKey cannot return null here: current is set only after AddKey has taken the same path,
    // and a key repeated in another case is still found.
    RegKeyData& key = *store.FindKey(current);
    // When a name repeats within a key, the later line wins but keeps the earlier one's position.
    if (RegValueData* old = FindValue(key, value.name)) {
      *old = std::move(value);
    } else {
      key.values.push_back(std::move(value));
    }
  }
  return store;
}

}  // namespace platform
