// Definitions of the frame's globals, built in the library's fixed order:
// settings (1003) before the exchanger cache (1004), control (1005) after
// it; they are destroyed in the reverse order.
#include "frame/globals.h"

__attribute__((init_priority(1003))) CM_settings settings;
__attribute__((init_priority(1005))) CLibControl control;

// Constant-initialised, so they hold their values before any constructor.
CLibControl* currentControl = nullptr;
void* moduleHandle = nullptr;
int languageOffset = 0;
