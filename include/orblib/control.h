// CLibControl: the library's control object, and CLibStrings, the host's way
// to load texts (its own interface texts and the library's messages) in the
// chosen language.
//
// Every text request passes through the current control (`currentControl`,
// normally the global `control`): to its string callback when one is set,
// otherwise to the library's built-in string resource.
#pragma once

#include <cstdint>

#include "orblib/export.h"

class CM_settings;

// Same shape as the classic LoadString: (module, id, buffer, capacity in
// characters including the NUL) -> number of characters placed.
using StringCallback = int (*)(void* module, uint32_t id, char* buffer, int size);

class ORBLIB_API CLibControl {
 public:
  CLibControl();    // becomes the current control
  CLibControl(const CLibControl& other);  // copies the callback; becomes the current control
  ~CLibControl();   // the current control becomes null, whichever is destroyed
  CLibControl& operator=(const CLibControl& other);  // copies the callback only

  // Installs `callback` when not null, starts the socket layer and loads the
  // settings. Returns 0 (settings untouched) when the socket layer fails.
  int InitializeLibrary(StringCallback callback);
  // Balances one successful start of the socket layer.
  void UninitializeLibrary();
  // Asks the callback, or the built-in string resource when there is none.
  int LoadStringA(void* module, uint32_t id, char* buffer, int size);
  // Empties the exchanger cache.
  void FlushDnsCache();
  // Copies the system's DNS servers into the settings (unless SetDns).
  void UpdateDNS();
  // 1 when YourEmail is the built-in default sender, compared without case.
  int IsDefaultEmail();
  CM_settings* GetSettingsPtr();

  StringCallback stringCallback;
};

class ORBLIB_API CLibStrings {
 public:
  CLibStrings() {}
  ~CLibStrings() {}
  CLibStrings& operator=(const CLibStrings&) { return *this; }

  // Loads text `id` (plus the language offset) through the current control;
  // leaves the buffer untouched when there is no current control.
  void InitString(unsigned long id, char* buffer, int size);
};

// The library's own control object.
extern ORBLIB_API CLibControl control;
