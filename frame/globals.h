// The library's global state that every subsystem reads: the settings, the
// current library control, the module handle and the language offset.
//
// They are plain values without locks: written while the library is built
// and attached (and by the host while no check runs), read by every thread.
#pragma once

#include "orblib/control.h"
#include "orblib/settings.h"

// Every option of the library; built with the defaults, loaded at attach.
extern CM_settings settings;
// The control through which every text request passes. Every CLibControl
// constructor makes itself current; every destructor sets this to null.
extern CLibControl* currentControl;
// The library's own module handle, recorded at attach (null before: the
// main program, which is our own module when the library is linked in).
extern void* moduleHandle;
// Added to every catalogue id before lookup; 0 from attach on.
extern int languageOffset;
