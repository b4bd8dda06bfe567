// The address quality functions of the extension API (orblib/extensions.h).
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "orblib/email.h"
#include "orblib/extensions.h"
#include "quality/address_quality.h"
#include "quality/quality_lists.h"

namespace {

// `size` must be at least 1, since size - 1 is unsigned. Text that is too long is cut, and the
// result always ends in NUL.
void CopyText(const std::string& text, char* out, size_t size) {
  size_t n = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

void FillInfo(int id, const quality::NameList& list, const std::string& source, OrbQualityListInfo* out) {
  std::memset(out, 0, sizeof *out);
  CopyText(quality::ListName(id), out->name, sizeof out->name);
  CopyText(list.version(), out->version, sizeof out->version);
  CopyText(list.date(), out->date, sizeof out->date);
  out->entries = static_cast<long>(list.size());
  out->bytes = static_cast<long>(list.text_bytes());
  CopyText(source, out->source, sizeof out->source);
}

// ListError uses `line` for two things, and this separates them: for kCannotRead the number goes
// to sys_errno and line is 0, otherwise the reverse. A null `out` is accepted, so callers need not
// test for it.
void FillError(int id, const quality::ListError& e, OrbQualityListError* out) {
  if (out == nullptr) return;
  std::memset(out, 0, sizeof *out);
  out->code = e.code;
  out->list = id;
  out->line = e.code == quality::ListError::kCannotRead ? 0 : e.line;
  out->sys_errno = e.code == quality::ListError::kCannotRead ? e.line : 0;
  CopyText(e.entry, out->entry, sizeof out->entry);
}

}  // namespace

extern "C" {

// A return of 1 means that the address was looked at, not that a flag is set: "@example.com"
// returns 1 with everything clear. When 0 is returned for a non-null `out`, the structure is
// zeroed.
int GetAddressQuality(const char* address, int mx_state, OrbAddressQuality* out) {
  if (out == nullptr) return 0;
  std::memset(out, 0, sizeof *out);
  if (address == nullptr) return 0;
  try {
    quality::MxState mx = mx_state == ORB_MX_NONE      ? quality::MxState::kNone
                          : mx_state == ORB_MX_PRESENT ? quality::MxState::kPresent
                                                       : quality::MxState::kUnknown;
    // Bounds the scan of the caller's string; reaching the bound means that it is too long, and it
    // is turned down below.
    std::string_view text(address, strnlen(address, ORB_QUALITY_SUGGESTION_SIZE));
    if (text.size() >= ORB_QUALITY_SUGGESTION_SIZE) return 0;  // longer than any address
    if (text.find('@') == std::string_view::npos) return 0;
    quality::AddressQuality q = quality::AssessAddress(text, mx);
    out->disposable = q.disposable;
    out->role = q.role;
    out->free_provider = q.free_provider;
    // A suggestion that does not fit is left out whole, because a cut address would be a different
    // address.
    if (q.suggestion.size() < sizeof out->suggestion) CopyText(q.suggestion, out->suggestion, sizeof out->suggestion);
    return 1;
  } catch (const std::bad_alloc&) {
    std::memset(out, 0, sizeof *out);
    return 0;
  }
}

// Turns a finished check into what is known about the domain's mail exchanger. Only ORB_MX_NONE
// lets AssessAddress look for a typo, so any doubtful outcome maps to unknown.
int QualityMxState(int state, int result) {
  if (state != Complete) return ORB_MX_UNKNOWN;
  switch (result) {
    case NotExistDns: return ORB_MX_NONE;
    case Exist:
    // A mailbox refused over SMTP still shows that the domain has a mail server, so no correction
    // of the domain is offered.
    case NotExistSmtp: return ORB_MX_PRESENT;
    default: return ORB_MX_UNKNOWN;
  }
}

int GetQualityListCount(void) { return quality::kListCount; }

int GetQualityListInfo(int index, OrbQualityListInfo* out) {
  if (out == nullptr || index < 0 || index >= quality::kListCount) return 0;
  try {
    // The shared pointer keeps this set alive until FillInfo has copied its texts out, even if
    // other lists come into use meanwhile.
    std::shared_ptr<const quality::ListSet> lists = quality::CurrentLists();
    FillInfo(index, lists->list(index), lists->source(index), out);
    return 1;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

int FindQualityList(const char* name) { return name != nullptr ? quality::FindList(name) : -1; }

// A dry run: the file is parsed in full, but the list is dropped on return and the lists in use
// stay as they are.
int CheckQualityListFile(int index, const char* path, OrbQualityListInfo* info, OrbQualityListError* error) {
  // Clears what an earlier call left in `error`; list -1 stands for no particular list.
  if (error != nullptr) FillError(-1, quality::ListError(), error);
  if (index < 0 || index >= quality::kListCount || path == nullptr) {
    quality::ListError e;
    e.code = quality::ListError::kCannotRead;
    e.line = EINVAL;
    FillError(index, e, error);
    return 0;
  }
  try {
    quality::ListError e;
    std::unique_ptr<quality::NameList> list = quality::ReadListFile(index, path, &e);
    if (!list) {
      FillError(index, e, error);
      return 0;
    }
    if (info != nullptr) FillInfo(index, *list, path, info);
    return 1;
  } catch (const std::bad_alloc&) {
    // Exceptions must not pass into C callers, so running out of memory is reported as a list that
    // is too large.
    quality::ListError e;
    e.code = quality::ListError::kTooLarge;
    FillError(index, e, error);
    return 0;
  }
}

// A negative result means failure, with `error` filled in. A null folder returns 0 and leaves
// `error` cleared.
int LoadQualityLists(const char* folder, OrbQualityListError* error) {
  if (error != nullptr) FillError(-1, quality::ListError(), error);
  if (folder == nullptr) return 0;
  try {
    quality::ListError e;
    // Stays -1 unless LoadListFolder names the list at fault.
    int failed = -1;
    int count = quality::LoadListFolder(folder, &e, &failed);
    if (count < 0) FillError(failed, e, error);
    return count;
  } catch (const std::bad_alloc&) {
    quality::ListError e;
    e.code = quality::ListError::kTooLarge;
    FillError(-1, e, error);
    return -1;
  }
}

void UseBuiltinQualityLists(void) {
  try {
    quality::UseBuiltinLists();
  } catch (const std::bad_alloc&) {
  }
}

}  // extern "C"
