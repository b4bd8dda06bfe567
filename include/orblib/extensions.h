// Extensions of the library beyond its classic interface. They are not
// settings: nothing here is stored by CM_settings::SaveConfig.
#pragma once

#include "orblib/export.h"

extern "C" {

// Port used for a mail exchanger whose name carries no ":port" of its own.
// Default 25. Values outside 1..65535 are refused and leave the port as it
// was. Meant to be set while no check runs (a simulated mail world listens on
// an unprivileged port); a check reads it when it opens a connection.
ORBLIB_API void SetDefaultSmtpPort(int port);
ORBLIB_API int GetDefaultSmtpPort();

}  // extern "C"
