// The stored settings of CM_settings (orblib/settings.h), in declaration
// order, as one list for the code that walks them: the library's settings
// store and hosts that show or change settings by name (ambrelle config).
//
//   #define ROW(name) ...
//   ORBLIB_SETTINGS(NUMBER, TEXT, SECRET, DIVIDER)
//
// expands NUMBER(name) for each 32-bit number, TEXT(name) for each text of
// CM_settings::kTextSize bytes, SECRET(name) for the text kept sealed
// (Socks5Password) and DIVIDER(name) for CmdDivider (read, never written).
// The name is the field's and the stored value's name.
#pragma once

#define ORBLIB_SETTINGS(NUMBER, TEXT, SECRET, DIVIDER) \
  NUMBER(Threads)                                      \
  NUMBER(Timeout)                                      \
  NUMBER(CompleteBeep)                                 \
  NUMBER(LogsOff)                                      \
  NUMBER(RasAutoPause)                                 \
  TEXT(PrimaryDNS)                                     \
  TEXT(SecondaryDNS)                                   \
  NUMBER(DirectDelivery)                               \
  NUMBER(DontUseCache)                                 \
  NUMBER(SetDns)                                       \
  TEXT(YourEmail)                                      \
  TEXT(YourDomain)                                     \
  NUMBER(DetectDomain)                                 \
  NUMBER(OnlyOneSmtp)                                  \
  NUMBER(UseVrfy)                                      \
  NUMBER(MultipleCheck)                                \
  NUMBER(MultipleEmails)                               \
  NUMBER(DoRset)                                       \
  NUMBER(UseSocks5)                                    \
  TEXT(Socks5Addr)                                     \
  NUMBER(Socks5Port)                                   \
  NUMBER(Socks5Auth)                                   \
  TEXT(Socks5Login)                                    \
  SECRET(Socks5Password)                               \
  NUMBER(UseSocks5ExternalIP)                          \
  TEXT(Socks5ExternalIP)                               \
  NUMBER(UseMapping)                                   \
  DIVIDER(CmdDivider)
