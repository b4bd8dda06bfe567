// CM_email construction, the reset, and address-line parsing (free-text and
// CSV forms), with the syntax-code messages.
//
// Every scan runs over an explicit length, so a line of any bytes and any
// length is read only inside its own characters. Copies are made with
// nothrow allocation: when memory is short the record is left Empty.
#include <cstring>
#include <new>
#include <string>

#include "frame/messages.h"
#include "orblib/email.h"
#include "platform/format.h"
#include "verdict/features.h"
#include "verdict/local_part.h"

namespace {

constexpr uint32_t kMsgLinePrefix = 431;  // "Line %i. "; code c gives 431 + c
constexpr int kMessageCapacity = 999;
// Addresses the RFC 5321 check refuses.
constexpr uint32_t kMsgStrictLocalPart = 560;
constexpr uint32_t kMsgStrictLocalLength = 561;
constexpr uint32_t kMsgStrictDomain = 562;

bool IsQuote(char c) { return c == '"' || c == '\''; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A NUL-terminated copy of the first n characters, or null.
char* CopyText(const char* text, size_t n) {
  char* copy = new (std::nothrow) char[n + 1];
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, n);
  copy[n] = '\0';
  return copy;
}

// Replaces the text `field` owns by a copy of the first n characters of
// `text`; false (field unchanged) when there is no memory for it.
bool ReplaceWithCopy(char*& field, const char* text, size_t n) {
  char* copy = CopyText(text, n);
  if (copy == nullptr) return false;
  delete[] field;
  field = copy;
  return true;
}

size_t CountChar(const char* text, size_t n, char c) {
  size_t count = 0;
  for (size_t i = 0; i < n; ++i) count += (text[i] == c);
  return count;
}

}  // namespace

CM_email::CM_email()
    : slot_count(0),
      slots(nullptr),
      start_tick(0),
      logs_off(0),
      master(nullptr),
      state(Empty),
      result(Unknown),
      line_no(-1),
      check_done(0),
      csv_form(0),
      tag(-1),
      user_value(0),
      raw_line(nullptr),
      email(nullptr),
      log(nullptr),
      comment(nullptr),
      engine(nullptr) {}

CM_email::CM_email(const char* line, int line_number) : CM_email() {
  SetEmail(line, 0, line_number);
}

CM_email::CM_email(const char* line, int csv, int line_number) : CM_email() {
  SetEmail(line, csv, line_number);
}

CM_email::CM_email(const char* line, int csv, int line_number, uint64_t value)
    : CM_email(line, csv, line_number) {
  user_value = value;
}

void CM_email::discard_texts() {
  delete[] raw_line;
  raw_line = nullptr;
  delete[] email;
  email = nullptr;
  delete[] log.exchange(nullptr);
  delete[] comment.exchange(nullptr);
}

void CM_email::init() {
  release_ve();
  freeBe();
  discard_texts();
  clear_verdict();
  engine = nullptr;
  master = nullptr;
  state = Empty;
  result = Unknown;
  line_no = -1;
  check_done = 0;
  csv_form = 0;
}

void CM_email::SetEmail(const char* line, int csv, int line_number) {
  if (state != Empty || line == nullptr) return;
  line_no = line_number;
  bool done = (csv != 0) ? add_csv_email(line) : add_text_email(line);
  if (!done) {
    // Out of memory: nothing of the line stays.
    discard_texts();
    state = Empty;
    result = Unknown;
    csv_form = 0;
  }
}

char* CM_email::GetDomain() {
  if (email == nullptr) return nullptr;
  char* at = std::strchr(email, '@');
  return at != nullptr ? at + 1 : email + std::strlen(email);
}

void CM_email::lderr(int code) {
  if (code < kBadSyntax || code > kNotContainsFiltered) return;
  record_syntax_code(code);
}

bool CM_email::record_syntax_code(int code, uint32_t message_id) {
  char prefix[kMessageCapacity + 1] = "";
  if (line_no != -1) {
    char format[kMessageCapacity + 1] = "";
    LoadMessage(kMsgLinePrefix, format, kMessageCapacity);
    platform::FormatText(prefix, sizeof(prefix), format, static_cast<int>(line_no));
  }
  char message[kMessageCapacity + 1] = "";
  LoadMessage(message_id != 0 ? message_id : kMsgLinePrefix + static_cast<uint32_t>(code), message,
              kMessageCapacity);

  size_t prefix_len = std::strlen(prefix);
  size_t message_len = std::strlen(message);
  size_t text_len = prefix_len + message_len;
  char* new_comment = new (std::nothrow) char[text_len + 1];
  char* new_log = new (std::nothrow) char[text_len + 3];
  char* new_email = nullptr;
  bool replace_email = code < kDuplicated;
  if (replace_email && raw_line != nullptr) new_email = CopyText(raw_line, std::strlen(raw_line));
  if (new_comment == nullptr || new_log == nullptr ||
      (replace_email && raw_line != nullptr && new_email == nullptr)) {
    delete[] new_comment;
    delete[] new_log;
    delete[] new_email;
    return false;
  }
  std::memcpy(new_comment, prefix, prefix_len);
  std::memcpy(new_comment + prefix_len, message, message_len);
  new_comment[text_len] = '\0';
  std::memcpy(new_log, new_comment, text_len);
  std::memcpy(new_log + text_len, "\r\n", 3);

  // lderr may come while a check runs: the worker appends to the log under
  // the lock and borrows `email`, and the host may be reading the texts, so
  // the old ones are retired (kept until the record is next reset), not freed.
  std::lock_guard<std::recursive_mutex> guard(lock);
  if (replace_email) {
    char* old_email = email;
    email = new_email;
    retire_text(old_email);
  }
  replace_text(log, new_log);
  replace_text(comment, new_comment);
  result = code < kDuplicated ? BadSyntax : Filtered;
  state = Complete;
  return true;
}

bool CM_email::accept_address(const char* candidate, size_t n) {
  if (verdict::FeatureOn(verdict::kStrictLocalParts)) {
    // RFC 5321 on top of the line's parse: a quoted local part the line
    // holds whole is taken with its quotes; what is not an address of
    // SMTP ends here, before any DNS or SMTP.
    std::string address(candidate, n);
    const std::string quoted = verdict::QuotedAddressInLine(raw_line != nullptr ? raw_line : "", address);
    if (!quoted.empty()) address = quoted;
    uint32_t message = 0;
    switch (verdict::CheckAddress(address)) {
      case verdict::AddressFault::kNone: break;
      case verdict::AddressFault::kLocalPart: message = kMsgStrictLocalPart; break;
      case verdict::AddressFault::kLocalPartLength: message = kMsgStrictLocalLength; break;
      case verdict::AddressFault::kDomain: message = kMsgStrictDomain; break;
    }
    if (message != 0) return record_syntax_code(kBadSyntax, message);
    if (!ReplaceWithCopy(email, address.data(), address.size())) return false;
    state = Ready;
    return true;
  }
  if (!ReplaceWithCopy(email, candidate, n)) return false;
  state = Ready;
  return true;
}

bool CM_email::add_text_email(const char* line) {
  csv_form = 0;
  size_t length = std::strlen(line);
  if (!ReplaceWithCopy(raw_line, line, length)) return false;

  if (length == 0) return record_syntax_code(kVoidLine);
  size_t non_space = length - CountChar(line, length, ' ');
  if (non_space == 0) return record_syntax_code(kVoidLine);
  if (non_space < 3) return record_syntax_code(kBadSyntax);
  if (CountChar(line, length, '@') == 0) return record_syntax_code(kNoAt);

  // T: the line without leading blanks and without trailing blanks and line
  // ends; its first character always stays.
  size_t begin = 0;
  while (begin < length && IsBlank(line[begin])) ++begin;
  const char* t = line + begin;
  size_t m = length - begin;
  while (m > 1 && (IsBlank(t[m - 1]) || t[m - 1] == '\r' || t[m - 1] == '\n')) --m;

  // Last "<" and ">"; a mark at position 0 counts as not found (0).
  size_t lt = 0, gt = 0;
  for (size_t i = 1; i < m; ++i) {
    if (t[i] == '<') lt = i;
    if (t[i] == '>') gt = i;
  }
  bool has_blank = false;
  for (size_t i = 0; i < m && !has_blank; ++i) has_blank = IsBlank(t[i]);

  const char* cand;
  size_t n;
  if (gt != 0) {
    if (lt == 0 && t[0] != '<') return record_syntax_code(kUnbalancedAngles);
    if (gt <= lt + 2) return record_syntax_code(kInvalidAngles);
    cand = t + lt + 1;
    n = gt - lt - 1;
  } else if (!has_blank) {
    size_t s = 0;
    while (s < m && IsQuote(t[s])) ++s;
    size_t e = m;
    while (e > s + 1 && IsQuote(t[e - 1])) --e;
    cand = t + s;
    n = e > s ? e - s : 0;
  } else {
    // Word search: a word of at least three characters that holds an "@";
    // shorter words stay joined to what follows.
    size_t pos = 0;
    cand = nullptr;
    n = 0;
    for (size_t f = 0; f < m; ++f) {
      if (!IsBlank(t[f]) || f < pos + 3) continue;
      if (std::memchr(t + pos, '@', f - pos) != nullptr) {
        cand = t + pos;
        n = f - pos + 1;
        break;
      }
      pos = f + 1;
    }
    if (cand == nullptr) {
      cand = t + pos;
      n = m - pos;
    }
    // Cut at the first blank (a tab separates words just as a space does).
    for (size_t i = 0; i < n; ++i) {
      if (IsBlank(cand[i])) {
        n = i;
        break;
      }
    }
    while (n > 1 && IsQuote(cand[n - 1])) --n;
  }
  for (size_t i = 0; i < n; ++i) {
    if (cand[i] == '\r' || cand[i] == '\n') {
      n = i;
      break;
    }
  }

  if (n == 0) return record_syntax_code(kBadSyntax);
  size_t ats = CountChar(cand, n, '@');
  if (ats == 0) return record_syntax_code(kNoAt);
  if (ats > 1 || cand[0] == '@' || cand[n - 1] == '@') return record_syntax_code(kBadSyntax);
  const char* at = static_cast<const char*>(std::memchr(cand, '@', n));
  // The domain must be checked over the candidate only, not the rest of T.
  char domain_buffer[256];
  size_t domain_len = n - static_cast<size_t>(at + 1 - cand);
  int domain_ok;
  if (domain_len < sizeof(domain_buffer)) {
    std::memcpy(domain_buffer, at + 1, domain_len);
    domain_buffer[domain_len] = '\0';
    domain_ok = check_domain(domain_buffer);
  } else {
    char* domain = CopyText(at + 1, domain_len);
    if (domain == nullptr) return false;
    domain_ok = check_domain(domain);
    delete[] domain;
  }
  if (!domain_ok) return record_syntax_code(kBadSyntax);
  return accept_address(cand, n);
}

bool CM_email::add_csv_email(const char* line) {
  csv_form = 1;
  size_t length = std::strlen(line);
  if (!ReplaceWithCopy(raw_line, line, length)) return false;
  if (length == 0) return record_syntax_code(kVoidLine);

  size_t start = 0;
  while (start <= length) {
    const char* comma = static_cast<const char*>(std::memchr(line + start, ',', length - start));
    size_t end = comma != nullptr ? static_cast<size_t>(comma - line) : length;
    const char* field = line + start;
    size_t n = end - start;
    if (n >= 5 && CountChar(field, n, '@') == 1 && field[0] != '@' && field[n - 1] != '@') {
      while (n > 0 && IsQuote(field[n - 1])) --n;
      while (n > 0 && IsQuote(field[0])) {
        ++field;
        --n;
      }
      if (n <= 1) return record_syntax_code(kBadSyntax);
      return accept_address(field, n);
    }
    start = end + 1;
  }
  return record_syntax_code(kBadSyntax);
}

int CM_email::check_domain(const char* domain) {
  // One pass; `want_start` is true where a label must begin, `after_alnum`
  // where the previous character was a letter or digit (or the opening "[").
  // The classic rule refuses two hyphens in a row; with strict addresses
  // turned on, a label may hold them as RFC 1035 allows (internationalised
  // names in their ASCII form, "xn--mller-kva.de"), still never at its end.
  const bool hyphen_runs = verdict::FeatureOn(verdict::kStrictLocalParts);
  bool want_start = true;
  bool after_alnum = false;
  for (size_t i = 0; domain[i] != '\0'; ++i) {
    char c = domain[i];
    bool last = domain[i + 1] == '\0';
    if (want_start) {
      if (!IsAsciiAlnum(c) && !(c == '[' && i == 0)) return 0;
      want_start = false;
      after_alnum = true;
    } else if (IsAsciiAlnum(c)) {
      after_alnum = true;
    } else if (c == '-') {
      if (!after_alnum && !(hyphen_runs && i > 0 && domain[i - 1] == '-')) return 0;
      after_alnum = false;
    } else if (c == '.') {
      if (!after_alnum) return 0;
      want_start = true;
      after_alnum = false;
    } else if (c == ']') {
      if (!last || !after_alnum) return 0;
      after_alnum = false;
    } else {
      return 0;
    }
  }
  return want_start ? 0 : 1;
}
