// CM_settings: every option of the library, stored per user.
//
// The library keeps one global instance (`settings`, reached by a host
// through CLibControl::GetSettingsPtr). A host may build its own instances to
// edit, copy them back with CopyFrom, and persist them with SaveConfig.
// Each field is stored as one value named exactly like the field.
#pragma once

#include <cstdint>

#include "orblib/export.h"

class ORBLIB_API CM_settings {
 public:
  static constexpr int kTextSize = 300;     // every text field
  static constexpr int kDividerSize = 3;    // CmdDivider: at most 2 characters

  CM_settings();   // built-in defaults; the store is not read
  ~CM_settings();
  CM_settings(const CM_settings& other) = default;
  CM_settings& operator=(const CM_settings& other);  // copies every field

  // Copies every field except CmdDivider.
  void CopyFrom(const CM_settings* other);
  // Reads every setting from the per-user store; missing or oversized values
  // leave the field as it was.
  void LoadConfig();
  // Writes every setting except CmdDivider; Socks5Password is written in its
  // protected form. A setting left as LoadConfig last read it is written
  // only where the store lacks it, so that a change another process saved
  // meanwhile stands. Reports nothing; GetLastSaveOutcome (extensions.h)
  // tells whether and why a save failed.
  void SaveConfig();
  // Reads the value "LangName" of the library key into buffer (at least 100
  // characters); `name` is not consulted. Returns 1 when read, else 0.
  int LoadParamFromRegistry(const char* name, char* buffer, uint32_t* length);
  // Writes one string value of the library key. Returns 1 when it was
  // stored, 0 when the key could not be opened or the write failed.
  int SaveParamToRegistry(const char* name, const char* text);

  int32_t Threads;
  int32_t Timeout;
  int32_t CompleteBeep;
  int32_t LogsOff;
  int32_t RasAutoPause;
  char PrimaryDNS[kTextSize];
  char SecondaryDNS[kTextSize];
  int32_t DirectDelivery;
  int32_t DontUseCache;
  int32_t SetDns;
  char YourEmail[kTextSize];
  char YourDomain[kTextSize];
  int32_t DetectDomain;
  int32_t OnlyOneSmtp;
  int32_t UseVrfy;
  int32_t MultipleCheck;
  int32_t MultipleEmails;
  int32_t DoRset;
  int32_t UseSocks5;
  char Socks5Addr[kTextSize];
  int32_t Socks5Port;
  int32_t Socks5Auth;
  char Socks5Login[kTextSize];
  char Socks5Password[kTextSize];
  int32_t UseSocks5ExternalIP;
  char Socks5ExternalIP[kTextSize];
  int32_t UseMapping;
  char CmdDivider[kDividerSize];
};
