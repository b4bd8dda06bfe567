// A TCP port of 127.0.0.1 that nobody listens on right now, for a server a
// test starts; 0 when none could be had.
#pragma once

namespace orblib_test {

int FreeLoopbackPort();

}  // namespace orblib_test
