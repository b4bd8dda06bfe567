// Visibility of the exported classes. The library is built with hidden
// visibility; only what carries ORBLIB_API is seen by a host.
#pragma once

#define ORBLIB_API __attribute__((visibility("default")))
