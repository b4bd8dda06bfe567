// Definitions of the frame's globals, built in the library's fixed order:
// settings (1003) before the exchanger cache (1004), control (1005) after
// it; they are destroyed in the reverse order.
#include "frame/globals.h"
#include "platform/init_order.h"

__attribute__((init_priority(ORBLIB_INIT_SETTINGS))) CM_settings settings;
__attribute__((init_priority(ORBLIB_INIT_CONTROL))) CLibControl control;

// Constant-initialised, so they hold their values before any constructor.
CLibControl* currentControl = nullptr;
void* moduleHandle = nullptr;
int languageOffset = 0;
