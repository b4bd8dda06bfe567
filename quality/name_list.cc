/*
 * Parses the text of a list into lower-case names and refuses the whole text at the first fault,
 * so a caller gets either a complete list or null. NameList::Parse checks size and NUL bytes, then
 * goes line by line: comments may supply version and date, and other lines are folded, validated
 * and appended to one string. Only when that string is complete are the hash set and the ordered
 * entries built as views into it. The views rely on the string never changing afterwards.
 */
#include "quality/name_list.h"

namespace quality {
namespace {

bool IsLdh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// RFC 5322 atext, lower case only (entries are folded before the check).
bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|':
    case '}': case '~':
      return true;
    default:
      return false;
  }
}

// A carriage return is stripped only at the end, which is what lets files with CRLF line ends
// parse like the others.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Checks the form and the ranges 1-12 and 1-31; the length test comes first because the fixed
// positions are indexed directly.
bool IsDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return false;
  int month = (s[5] - '0') * 10 + (s[6] - '0');
  int day = (s[8] - '0') * 10 + (s[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// The value of a "# key: value" comment, or false when the comment is
// another one. The key is matched without regard to case.
bool CommentValue(std::string_view comment, std::string_view key, std::string_view* value) {
  // The caller must pass a line that starts with '#', since this removes one character
  // unconditionally.
  comment.remove_prefix(1);  // '#'
  comment = Trim(comment);
  // The size test also makes the index valid. The colon must follow the key directly, so "#
  // versions: 2" is not taken for "version".
  if (comment.size() <= key.size() || comment[key.size()] != ':') return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = comment[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != key[i]) return false;
  }
  *value = Trim(comment.substr(key.size() + 1));
  return true;
}

// Keeps at most 80 bytes of the line, so a huge line in a wrong file does not swell the error.
void Fail(ListError* error, ListError::Code code, int line, std::string_view entry) {
  if (error == nullptr) return;
  error->code = code;
  error->line = line;
  error->entry = std::string(entry.substr(0, 80));
}

}  // namespace

bool IsValidDomainName(std::string_view name) {
  if (name.empty() || name.size() > kMaxDomainLength) return false;
  size_t labels = 0;
  size_t start = 0;
  // `<=` lets a trailing dot yield one last empty label, which is refused. Parse therefore removes
  // a single trailing dot before calling this.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(start, dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!IsLdh(c)) return false;
    ++labels;
    start = dot + 1;
  }
  return labels >= 2;
}

bool IsValidLocalPart(std::string_view name) {
  if (name.empty() || name.size() > kMaxLocalPartLength || name.front() == '.' || name.back() == '.')
    return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // i is at least 1 here, because a leading dot was already refused above.
      if (name[i - 1] == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
  }
  return true;
}

std::unique_ptr<NameList> NameList::Parse(NameKind kind, std::string_view text, ListError* error) {
  if (text.size() > kMaxListBytes) {
    Fail(error, ListError::kTooLarge, 0, {});
    return nullptr;
  }
  if (text.find('\0') != std::string_view::npos) {
    Fail(error, ListError::kNotText, 0, {});
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not be used here.
  std::unique_ptr<NameList> list(new NameList());
  list->text_bytes_ = text.size();
  list->folded_.reserve(text.size());
  // Where each entry starts in folded_: views are taken once folded_ no
  // longer grows.
  std::vector<std::pair<size_t, size_t>> spans;
  // The first version and the first date win. A later "# date:" line is passed over as an ordinary
  // comment, without its form being checked.
  bool have_version = false, have_date = false;
  int line_no = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++line_no;
    if (line.empty()) continue;
    if (line.front() == '#') {
      std::string_view value;
      if (!have_version && CommentValue(line, "version", &value)) {
        list->version_ = std::string(value.substr(0, 120));
        have_version = true;
      } else if (!have_date && CommentValue(line, "date", &value)) {
        if (!IsDate(value)) {
          Fail(error, ListError::kBadDate, line_no, line);
          return nullptr;
        }
        list->date_ = std::string(value);
        have_date = true;
      }
      continue;
    }
    std::string entry(line);
    for (char& c : entry) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        Fail(error, ListError::kNotAscii, line_no, line);
        return nullptr;
      }
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // "example.com." and "example.com" thus become the same entry and are counted once.
    if (kind == NameKind::kDomain && entry.size() > 1 && entry.back() == '.') entry.pop_back();
    bool valid = kind == NameKind::kDomain ? IsValidDomainName(entry) : IsValidLocalPart(entry);
    if (!valid) {
      Fail(error, ListError::kBadEntry, line_no, line);
      return nullptr;
    }
    // Repeated names count towards this limit, as duplicates are dropped only after the whole text
    // has been read.
    if (spans.size() >= kMaxListEntries) {
      Fail(error, ListError::kTooLarge, line_no, line);
      return nullptr;
    }
    // An offset survives a reallocation of folded_, where a view taken now could be left dangling.
    spans.emplace_back(list->folded_.size(), entry.size());
    list->folded_ += entry;
  }
  list->entries_.reserve(spans.size());
  list->set_.reserve(spans.size());
  for (const auto& [offset, length] : spans) {
    std::string_view name(list->folded_.data() + offset, length);
    // The insert reports whether the name is new, so entries_ keeps the first occurrence of each
    // name in text order.
    if (list->set_.insert(name).second) list->entries_.push_back(name);
  }
  // Reached with no entries when the text is empty or holds only comments and blank lines.
  if (list->entries_.empty()) {
    Fail(error, ListError::kEmpty, 0, {});
    return nullptr;
  }
  return list;
}

}  // namespace quality
