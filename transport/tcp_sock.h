// TCPSock: a client TCP connection with line-oriented reading and writing.
//
// Connects, sends and receives block, within the time limit the owner set
// (SetTimeLimit; none by default). Failures
// are small result codes whose texts come from the message catalogue
// (GetErrorText). Close() may be called from another thread to interrupt a
// blocked Connect/Receive/Send/ReadLine of the owner: the blocked call returns
// a failure at once (see socket_guard.h).
#pragma once

#include <atomic>
#include <cstdint>

#include "transport/socket_guard.h"

constexpr int kInvalidSocket = -1;

class TCPSock {
 public:
  // Result codes; the text of code c is catalogue message kMessageBase + c.
  enum Result {
    kOk = 0,
    kCantCreate = 1,
    kCantBind = 2,        // no operation gives it
    kAlreadyCreated = 3,
    kHostNotFound = 4,
    kCantConnect = 5,
    kIncomingFailed = 6,  // no operation gives it
    kCantListen = 7,      // no operation gives it
  };
  static constexpr uint32_t kMessageBase = 40;

  TCPSock() = default;
  // Does not close by itself: owners close first (the guard still releases a
  // forgotten descriptor).
  ~TCPSock() = default;
  TCPSock(const TCPSock&) = delete;
  TCPSock& operator=(const TCPSock&) = delete;

  // Opens a connection to `spec` ("host" or "host:port"; default_port when the
  // spec names none). Returns 0, 1, 3, 4 or 5.
  int Connect(const char* spec, uint16_t default_port);
  // One recv of at most `size` bytes: bytes read, 0 when the peer closed,
  // negative on error (or when not open).
  int Receive(int size, char* buffer);
  // One send of `length` bytes; its result unchanged (negative when not open).
  int Send(int length, const char* data);
  // Reads up to the end of a line (LF) or until the buffer is nearly full;
  // the final LF and a CR before it are removed. The buffer is zero-filled
  // first and at most size - 3 bytes are written, so it is always
  // NUL-terminated. Several lines arriving in one receive stay together.
  // Returns the length kept (0 when nothing arrived; 0 for size <= 3).
  int ReadLine(char* buffer, int size);
  // Sends `text` followed by CR LF: in one send when text + CR LF + NUL fit in
  // 500 bytes, else the text and the CR LF separately. Bytes sent, 0 on failure.
  int SendLine(const char* text);
  // Sends all `length` bytes, in as many sends as the socket takes. Bytes
  // sent (length), or 0 when a send failed.
  int SendAll(int length, const char* data);
  // Waits up to `timeout_ms` (0: just looks, -1: no limit) until a receive
  // would not block: data, the peer's close, an error, or a Close() from
  // another thread. 1 then, 0 when the time ran out, -1 without a socket.
  int WaitReadable(int timeout_ms);
  // The connected descriptor out of this object (the caller owns it), and
  // one taken in; see SocketGuard::Release and Adopt.
  int Release() { return guard_.Release(); }
  bool Adopt(int fd) { return guard_.Adopt(fd); }
  // shutdown(receive) and close; the handle becomes invalid. Any thread.
  void Close();

  // Starts a time limit of `ms` milliseconds on the library's clock
  // (platform/clock.h) for the waits of the calls that follow: Connect and
  // Receive (and so ReadLine) fail once it has passed, and TimedOut() then
  // tells why, until the next SetTimeLimit. 0: no limit. Owner thread only.
  void SetTimeLimit(uint32_t ms);
  bool TimedOut() const { return timed_out_; }
  // 1 when bytes wait to be read right now, else 0 (also when only the
  // peer's close or an error waits); never waits.
  int HasInput();
  // Fills `buffer` (size bytes) with the text of result code `code` and
  // returns it. Codes 1-7: catalogue message 40 + code (buffer untouched when
  // no library control exists); others: "TCPSock::Stupid!".
  char* GetErrorText(int code, char* buffer, int size);

  // The socket handle, kInvalidSocket when there is none.
  int GetHandle() const { return guard_.Get(); }
  bool IsOpen() const { return guard_.IsOpen(); }

  // The owner's stop flag, or null. A stop sets it before it closes the
  // socket; a close that came before Connect had a socket to close is seen
  // here instead: Connect looks at the flag once the new socket is held (the
  // close takes the same lock) and gives up before it waits.
  const std::atomic<int32_t>* stop_flag = nullptr;

 private:
  // Waits within the time limit until the socket is readable: 1 (also on a
  // poll error, for the receive to report), 0 when the limit passed, -1
  // without a socket. 1 at once when no limit is set.
  int WaitWithinLimit();

  SocketGuard guard_;
  uint32_t limit_start_ = 0;  // tick of SetTimeLimit
  uint32_t limit_ms_ = 0;     // 0: no limit
  bool timed_out_ = false;
};
