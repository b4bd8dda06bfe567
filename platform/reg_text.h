// The text form of the registry store, kept apart from the file handling
// so that it can be tested on its own.
//
//   ; comment
//   [SOFTWARE\Velmora Ltd\Quillfen\Ambrelle\ORBLIB]
//   "Threads"=dword:0000000a
//   "PrimaryDNS"="dns.google"
//   "Socks5Password"=hex:4f,52,...
//   "Odd"=hex(7):61,00,00
//
// Key paths: names joined by '\'; inside a name '%', '[', ']', control
// bytes and bytes of 0x7f and above are written %HH. Quoted texts: '\\',
// '"', control bytes and bytes of 0x7f and above are written \\, \" and
// \xHH. A text value is written "..." when it is kRegSz ending in its only
// NUL, a number dword:XXXXXXXX when it is kRegDword of 4 bytes, binary data
// hex:.. and any other type or shape hex(T):.. with T in hex, so every value
// comes back with its type and its bytes.
//
// Reading is forgiving: a line that is not well-formed in every detail is
// skipped, so is a last line without its line end (it may have been cut), value lines before the first key are
// skipped, a key given twice is merged and a value given twice keeps the
// last one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct RegValueData {
  std::string name;
  uint32_t type = 0;
  std::string bytes;
};

struct RegKeyData {
  std::string path;  // names joined by '\', no empty names
  std::vector<RegValueData> values;
};

struct RegStoreData {
  std::vector<RegKeyData> keys;

  // The key whose path equals `path` without regard to ASCII case, or null.
  RegKeyData* FindKey(std::string_view path);
  // true when `path` is a stored key or lies above one (the root always).
  bool KeyExists(std::string_view path) const;
  RegKeyData& AddKey(std::string_view path);
};

RegValueData* FindValue(RegKeyData& key, std::string_view name);

// Joins `parent` and `subkey`, dropping empty names ("a\\b\" is "a\b").
std::string JoinKeyPath(std::string_view parent, std::string_view subkey);
bool SameName(std::string_view a, std::string_view b);

std::string FormatRegStore(const RegStoreData& store);
RegStoreData ParseRegStore(std::string_view text);

}  // namespace platform
