// NameList: one list of names (mail domains, or local parts) read from its
// text form, held in a hash set so that a lookup costs one hash of the name.
//
// The text form, the same for the lists built into the library and for the
// newer files a user installs:
//
//   # comment lines start with '#'; blank lines are passed over
//   # version: free text naming the list's release
//   # date: YYYY-MM-DD
//   mailinator.com
//
// Entries are folded to lower case (ASCII) and must be plain ASCII: a domain
// is a host name of at least two labels (letters, digits, hyphens; an IDN in
// its punycode "xn--" form), a local part is a dot-atom without "+" (tags
// are taken off an address before it is looked up). A list without any entry
// is refused: it is far more likely a wrong file than a wish to turn a flag
// off. An entry given twice counts once.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quality {

enum class NameKind { kDomain, kLocalPart };

// Why a text is not a list. `line` is 1-based (0 when the whole text is at
// fault); `entry` holds the start of the line at fault.
struct ListError {
  enum Code {
    kNone = 0,
    kNotText = 1,     // a NUL byte
    kNotAscii = 2,    // an entry with bytes above 0x7F (IDN: use the xn-- form)
    kBadEntry = 3,    // not a domain / local part as described above
    kBadDate = 4,     // "# date:" not in YYYY-MM-DD form
    kEmpty = 5,       // no entry at all
    kTooLarge = 6,    // more than kMaxListBytes or kMaxListEntries
    kCannotRead = 7,  // the file could not be read (`line` holds errno)
  };
  Code code = kNone;
  int line = 0;
  std::string entry;
};

constexpr size_t kMaxListBytes = 64u << 20;
constexpr size_t kMaxListEntries = 2000000;
// Longest domain (RFC 1035 presentation form) and local part (RFC 5321).
constexpr size_t kMaxDomainLength = 253;
constexpr size_t kMaxLocalPartLength = 64;

class NameList {
 public:
  // Reads `text`. Returns null and fills `error` when it is not a list.
  static std::unique_ptr<NameList> Parse(NameKind kind, std::string_view text, ListError* error);

  NameList(const NameList&) = delete;
  NameList& operator=(const NameList&) = delete;

  // `name` must already be in lower case.
  bool Contains(std::string_view name) const { return set_.count(name) != 0; }

  // Entries in the order of the text, each once.
  const std::vector<std::string_view>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  // Bytes of the text it was read from.
  size_t text_bytes() const { return text_bytes_; }
  const std::string& version() const { return version_; }
  const std::string& date() const { return date_; }

 private:
  NameList() = default;

  std::string folded_;  // the entries, lower case, one after another
  std::vector<std::string_view> entries_;  // views into folded_
  std::unordered_set<std::string_view> set_;
  size_t text_bytes_ = 0;
  std::string version_;
  std::string date_;
};

// True when `name` (lower case) is a valid entry of a list of `kind`.
bool IsValidDomainName(std::string_view name);
bool IsValidLocalPart(std::string_view name);

}  // namespace quality
