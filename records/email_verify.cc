// CEmailVerify: the host-facing wrapper of one CM_email record.
#include "orblib/email_verify.h"

#include <cstring>
#include <new>

namespace {

// GetCommentString returns this in place of null, so its callers can use the text without a test.
const char kEmptyText[] = "";

// A NUL-terminated copy, or null for a null text. `ok` turns false when the
// copy could not be made.
char* CopyOrNull(const char* text, bool* ok) {
  // Null in, null out, with ok untouched: only ok tells an absent text from a failed allocation.
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  char* copy = new (std::nothrow) char[n + 1];
  if (copy == nullptr) {
    *ok = false;
    return nullptr;
  }
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

// The record's state decides which calls have an effect: SetEmail needs Empty, Start needs Ready,
// Stop and LightStop need Checking, Recheck needs Complete. A call in another state leaves the
// record alone.
CEmailVerify::CEmailVerify()
    : record(),
      contact(nullptr),
      contact_id(nullptr),
      markable(0),
      num(0),
      included(1),
      invalid(0),
      counted(0) {}

CEmailVerify::~CEmailVerify() {
  // Both texts are this object's own copies, made with new[] in CopyOrNull, or null.
  delete[] contact;
  delete[] contact_id;
}

int CEmailVerify::SetEmail(const char* line, const char* contact_name, const char* identifier,
                           int number) {
  if (record.state != Empty) return 0;
  bool ok = true;
  // Both copies are made before anything old is freed, so a failed allocation returns 0 with the
  // object unchanged.
  char* new_contact = CopyOrNull(contact_name, &ok);
  char* new_id = CopyOrNull(identifier, &ok);
  if (!ok) {
    // One of the two may have succeeded; delete[] on the null one does nothing.
    delete[] new_contact;
    delete[] new_id;
    return 0;
  }
  delete[] contact;
  delete[] contact_id;
  contact = new_contact;
  contact_id = new_id;
  num = number;
  record.SetEmail(line, 0, -1);

  // Flags carried by the identifier, looked for from its second character.
  if (identifier != nullptr && identifier[0] != '\0') {
    const char* rest = identifier + 1;
    // The search skips the first character: "7##0;1" gives included 0 and invalid 1, while in
    // "##0;1" no pair is found. A bare "7##" sets both flags to 1.
    const char* marks = std::strstr(rest, "##");
    if (marks != nullptr) {
      // "##", the included digit, a separator, the invalid digit. A missing
      // character reads as "not 0".
      char included_digit = marks[2];
      // Each character is tested before the next is read, so a short identifier is never read past
      // its terminator.
      char invalid_digit = (included_digit != '\0' && marks[3] != '\0') ? marks[4] : '\0';
      included = included_digit != '0' ? 1 : 0;
      invalid = invalid_digit != '0' ? 1 : 0;
      markable = 0;
    } else {
      int hashes = 0;
      for (const char* p = rest; *p != '\0'; ++p) hashes += (*p == '#');
      // Exactly one '#' after the first character counts: "a#b" gives 1, "#ab" and "a#b#c" give 0.
      // included and invalid keep their values here.
      markable = hashes == 1 ? 1 : 0;
    }
  } else {
    markable = 0;
  }
  return 1;
}

int CEmailVerify::Start() {
  if (record.state != Ready) return 0;
  record.CheckEmail();
  return 1;
}

int CEmailVerify::Recheck() {
  if (record.state != Complete) return 0;
  // CheckScheduler::Report puts a record back in its queue only when this call returned 1.
  record.MarkAsUnchecked();
  return 1;
}

void CEmailVerify::Stop() {
  if (record.state == Checking) record.StopCheck(0);
}

void CEmailVerify::LightStop() {
  if (record.state == Checking) record.LightStopCheck();
}

int CEmailVerify::IsComplete() { return record.IsCheckComplete(1); }

int CEmailVerify::CheckBulkEmail(int count, void** records) {
  CM_email* group[kMaxBulk];
  // Clamped to the size of group: a count of -3 becomes 0, and entries beyond kMaxBulk are dropped
  // without notice.
  int n = count < 0 ? 0 : (count > kMaxBulk ? kMaxBulk : count);
  if (records == nullptr) n = 0;
  // The cast is unchecked: each entry must come from a CM_email pointer, as GetCMEmailPtr supplies
  // in the scheduler, not from a CEmailVerify pointer.
  for (int i = 0; i < n; ++i) group[i] = static_cast<CM_email*>(records[i]);
  return record.CheckBulkEmail(n, group);
}

CEmailVerify::ResultGroup CEmailVerify::GetResultGroup() const {
  if (record.state != Complete) return rgUnverified;
  switch (record.result.load()) {
    // Qualified because the member function Exist hides the enumerator inside this class.
    case EmailResult::Exist: return rgExist;
    case Unknown: return rgUnknown;
    case BadSyntax:
    case NotExistDns:
    case NotExistSmtp: return rgNotExist;
    // Filtered lands here, although GetImageIndex shows it with the same image as the addresses
    // that do not exist.
    default: return rgOther;
  }
}

int CEmailVerify::GetImageIndex() const {
  // Read once, so both tests below judge the same value even if the check ends between them.
  int32_t state = record.state;
  if (state == Checking) return 4;
  if (state != Complete) return 0;
  switch (record.result.load()) {
    case EmailResult::Exist: return 1;
    case BadSyntax:
    case NotExistDns:
    case NotExistSmtp:
    case Filtered: return 2;
    default: return 3;
  }
}

int CEmailVerify::ResultForSorting() const {
  // Unfinished records get 0 and so come before every result in ascending order.
  if (record.state != Complete) return 0;
  switch (record.result.load()) {
    case EmailResult::Exist: return 1;
    case BadSyntax: return 2;
    case NotExistDns: return 3;
    case NotExistSmtp: return 4;
    case Filtered: return 5;
    case Unknown: return 6;
    default: return 7;
  }
}

const char* CEmailVerify::GetResultString() {
  // One buffer per thread: a call overwrites the text of the one before on
  // the same thread, and threads never share it.
  thread_local char buffer[kResultStringSize];
  record.GetResultStr(buffer, kResultStringSize);
  return buffer;
}

const char* CEmailVerify::GetCommentString() {
  if (record.state != Complete) return kEmptyText;
  const char* text = record.comment.load();
  return text != nullptr ? text : kEmptyText;
}

int CEmailVerify::SetIncluded(int value) {
  int previous = included;
  included = value;
  return previous;
}

int CEmailVerify::SetInvalid(int value) {
  int previous = invalid;
  invalid = value;
  return previous;
}

int CEmailVerify::GetObjectStatus() const { return record.state; }
int CEmailVerify::GetObjectResult() const { return record.result; }
bool CEmailVerify::IsUnverified() const { return record.state != Complete; }
bool CEmailVerify::Exist() const { return record.state == Complete && record.result == ::Exist; }
bool CEmailVerify::IsUnknown() const {
  return record.state == Complete && record.result == Unknown;
}
bool CEmailVerify::NotExist() const {
  if (record.state != Complete) return false;
  int32_t r = record.result;
  return r == BadSyntax || r == NotExistDns || r == NotExistSmtp;
}
int CEmailVerify::IsReadyToCheck() const { return record.state == Ready ? 1 : 0; }
int CEmailVerify::IsChecking() const { return record.state == Checking ? 1 : 0; }
int CEmailVerify::MaybeRechecked() const {
  if (record.state != Complete) return 0;
  int32_t r = record.result;
  // BadSyntax and Filtered are left out. This is advice to the host only: Recheck itself accepts
  // any Complete record.
  return (r == NotExistDns || r == NotExistSmtp || r == Unknown) ? 1 : 0;
}
int CEmailVerify::HaveLog() {
  if (record.state != Complete) return 0;
  const char* text = record.log.load();
  // A log of one or two characters, such as a lone line break, counts as none.
  return (text != nullptr && std::strlen(text) > 2) ? 1 : 0;
}
const char* CEmailVerify::GetEmail() const { return record.email; }
// Unlike GetCommentString this may return null, and it does not look at the state.
const char* CEmailVerify::GetLogString() { return record.log.load(); }
// The cast is needed to call the record's non-const GetDomain from a const method.
const char* CEmailVerify::GetDomain() const { return const_cast<CM_email&>(record).GetDomain(); }
