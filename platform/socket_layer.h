// The socket layer's start and stop, counted like the classic socket
// library's startup and cleanup: every successful start is balanced by one
// stop, and network code may run while the count is above zero.
//
// POSIX sockets need no start; the count exists so that the library keeps
// the start/stop contract, and so that a test can make the start fail.
#pragma once

namespace platform {

// Starts the socket layer once more. Returns 1 on success, 0 on failure
// (only when a test asked for one); a failed start is not counted.
int SocketLayerStart();
// Balances one successful start; a stop without a start does nothing.
void SocketLayerStop();
// Number of starts not yet balanced.
int SocketLayerStarts();

// Test hook: while alive, every SocketLayerStart fails.
class ScopedSocketStartFailure {
 public:
  ScopedSocketStartFailure();
  ~ScopedSocketStartFailure();
  ScopedSocketStartFailure(const ScopedSocketStartFailure&) = delete;
  ScopedSocketStartFailure& operator=(const ScopedSocketStartFailure&) = delete;
};

}  // namespace platform
