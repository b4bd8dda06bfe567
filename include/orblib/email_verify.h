// CEmailVerify: the host's handle on one contact's address. It wraps one
// CM_email record (which does all the checking) and adds the contact's name
// and identifier, a few flags the host keeps per contact, and the way a
// result is presented in the host's list: a result group, an image index, a
// sort key and display strings.
//
// Thread safety: every member may be called from any host thread while a
// worker completes the record. Text pointers returned here stay valid until
// the host next restarts, rechecks, stops, clears or destroys the object
// (reading the result of a finished check with GetResultString also ends the
// life of texts replaced during that check).
#pragma once

#include <cstdint>

#include "orblib/email.h"
#include "orblib/export.h"

class ORBLIB_API CEmailVerify {
 public:
  enum ResultGroup {
    rgOther = -1,      // Complete with any other result (Filtered)
    rgNotExist = 0,    // Complete: BadSyntax, NotExistDns or NotExistSmtp
    rgUnknown = 1,     // Complete: Unknown
    rgUnverified = 2,  // not Complete
    rgExist = 3,       // Complete: Exist
  };

  // Largest group CheckBulkEmail invites besides this object's own record.
  static constexpr int kMaxBulk = 100;
  // Capacity of each thread's GetResultString buffer.
  static constexpr int kResultStringSize = 64;

  CEmailVerify();
  ~CEmailVerify();
  CEmailVerify(const CEmailVerify&) = delete;
  CEmailVerify& operator=(const CEmailVerify&) = delete;

  // Takes the address line (free-text form, no line number), the contact's
  // name and identifier (both copied; either may be null) and a number kept
  // for the host. The identifier may carry flags: "##" followed by the
  // included digit, a separator and the invalid digit ("0" clears a flag);
  // without "##", exactly one "#" after its first character makes the
  // contact markable. Returns 0 when the object already holds an address or a
  // copy cannot be made.
  int SetEmail(const char* line, const char* contact, const char* contact_id, int num);

  // Starts a check of this address alone when it is ready: 1, even when the
  // start then fails and completes the record (message 475); otherwise 0.
  int Start();
  // Returns a checked address to the unchecked state: 1 when it was Complete.
  int Recheck();
  // Hard stop: the record goes back to Ready at once.
  void Stop();
  // Soft stop: the worker winds down; poll record.IsNotStoped(), then Stop().
  void LightStop();
  // 1 when the record holds a result; applies the Timeout setting.
  int IsComplete();
  // Group check with this object's record as master and up to kMaxBulk of the
  // given records (untyped CM_email pointers, as from GetCMEmailPtr). The
  // result is that of CM_email::CheckBulkEmail: CM_email::kBulkRefused (-1)
  // when an entry is null, is this object's record or has another domain.
  int CheckBulkEmail(int count, void** records);

  ResultGroup GetResultGroup() const;
  // 4 checking, 0 empty or ready, 1 exists, 2 does not exist (or bad syntax,
  // filtered), 3 unknown.
  int GetImageIndex() const;
  // 0 unverified, then Exist 1, BadSyntax 2, NotExistDns 3, NotExistSmtp 4,
  // Filtered 5, Unknown 6, anything else 7.
  int ResultForSorting() const;

  // The result's display text ("" unless Complete) in a buffer of the calling
  // thread; the next call on the same thread overwrites it. Reading the
  // result of a Complete record also frees its finished engine.
  const char* GetResultString();
  // The comment when Complete and there is one, else "". Never null.
  const char* GetCommentString();

  // Store the flag and return its previous value.
  int SetIncluded(int value);
  int SetInvalid(int value);

  int GetObjectStatus() const;   // the record's EmailState
  int GetObjectResult() const;   // the record's EmailResult
  bool IsUnverified() const;
  bool Exist() const;
  bool IsUnknown() const;
  bool NotExist() const;
  int IsReadyToCheck() const;
  int IsChecking() const;
  int MaybeRechecked() const;    // Complete with NotExistDns, NotExistSmtp or Unknown
  int HaveLog();                 // Complete and a log longer than 2 characters
  const char* GetEmail() const;  // null before SetEmail
  const char* GetLogString();    // may be null
  const char* GetDomain() const;
  const char* GetContact() const { return contact; }
  const char* GetContactId() const { return contact_id; }
  int GetNum() const { return num; }
  int IsMarkable() const { return markable; }
  int IsIncluded() const { return included; }
  int IsInvalid() const { return invalid; }
  int IsCounted() const { return counted; }
  void SetCounted() { counted = 1; }
  void* GetCMEmailPtr() { return &record; }

  CM_email record;  // first, so that the object's address is the record's
  char* contact;
  char* contact_id;
  int32_t markable;
  int32_t num;
  int32_t included;
  int32_t invalid;
  int32_t counted;
};
