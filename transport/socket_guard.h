// SocketGuard: one socket descriptor that its owner thread uses and any
// thread may stop.
//
// A check is stopped from another thread by closing its sockets while the
// worker may be blocked in connect, recv or recvfrom on them. Closing the
// descriptor under a blocked call would let the number be reused by an
// unrelated open while the worker still uses it, so the guard never does
// that: every system call runs between Begin() and End(), and Close() made
// while a call is in progress only shuts the socket down (SHUT_RDWR wakes a
// blocked recv/recvfrom/send) and signals the connect wake-up; the descriptor
// is closed by End() of the last call in progress. A Close() made while no
// call is in progress closes at once. After Close() no new call can start on
// the old descriptor.
#pragma once

#include <mutex>

class SocketGuard {
 public:
  SocketGuard() = default;
  ~SocketGuard();  // closes a descriptor still held
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;

  // Takes ownership of a fresh descriptor; false (fd untouched) when one is held.
  bool Adopt(int fd);
  // Hands the descriptor over to the caller, who then owns it: -1 (nothing
  // changes) when none is held, a close is pending or a call is in progress.
  int Release();
  // The descriptor now held, or -1 (a snapshot, for getsockname and the like).
  int Get() const;
  bool IsOpen() const { return Get() >= 0; }

  // Starts a system call: the descriptor to use, or -1 when there is none or
  // a close is pending (then End() must not be called).
  int Begin();
  void End();

  // A connect in progress waits on this descriptor besides the socket; a stop
  // makes it readable. Created by BeginConnect (false: no descriptor or no
  // wake-up could be made), released by EndConnect. Both on the owner thread.
  bool BeginConnect(int* fd, int* wake_fd);
  void EndConnect();

  // Closes the socket (shutdown(how_first) and close when idle; see above).
  // Safe from any thread.
  void Close(int how_first);

 private:
  void CloseNowLocked(int how_first);

  mutable std::mutex mu_;
  int fd_ = -1;
  int calls_ = 0;        // system calls in progress on fd_
  bool closing_ = false; // Close() came during a call: End() closes
  int wake_fd_ = -1;     // eventfd of a connect in progress
};

// Result codes of OpenGuardedSocket, the numbers TCPSock and UDPSock give for
// the same outcomes.
constexpr int kSocketOpened = 0;
constexpr int kSocketCantCreate = 1;
constexpr int kSocketAlreadyHeld = 3;

// Opens an IPv4 socket of `type` (close-on-exec) and `protocol` and hands it
// to `guard`; a guard that holds a descriptor already is left as it is.
int OpenGuardedSocket(SocketGuard& guard, int type, int protocol);
