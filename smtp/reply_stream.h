// SmtpReplyStream: reads the replies of a pipelined command group one after
// the other from a connection.
//
// The line reader of the classic dialogue hands back whatever one receive
// brought, so two replies that arrive together come out as one. A client
// that has several commands in flight needs each reply on its own: this
// reader keeps the bytes it received beyond a reply for the next one, and
// can tell whether more has arrived than was asked for.
//
// A reply ends with its first line that begins with three digits followed by
// a space or by the end of the line, as the classic reader decides; the text
// handed out is its lines joined by CR LF, without the last line end. A line
// that is no reply line (smtp/reply_line.h), or one with another code than
// the reply's first, is kNoReply at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class ClientTCPSock;

class SmtpReplyStream {
 public:
  static constexpr int kLost = -1;      // the connection failed or closed
  static constexpr int kTimedOut = -2;  // nothing more came within the wait
  static constexpr int kStopped = -3;   // the stop flag was set
  static constexpr int kIncomplete = -4;  // Take: no whole reply kept yet
  static constexpr int kNoReply = -5;   // a line that is no reply line (smtp/reply_line.h)

  // `stop` is read between receives; it may be null.
  explicit SmtpReplyStream(const std::atomic<int32_t>* stop) : stop_(stop) {}

  // Forgets every byte kept (a new session).
  void Reset();
  // Reads the next reply into `out` (`capacity` >= 4 bytes, always
  // NUL-terminated; a longer reply is cut and the rest of it dropped).
  // Waits at most `wait_ms` for each receive (-1: no limit). Returns the
  // reply's length (>= 0), or kLost, kTimedOut, kStopped or kNoReply.
  int Next(ClientTCPSock& connection, char* out, int capacity, int wait_ms);
  // True when bytes beyond the replies taken so far have arrived, looking at
  // the connection without waiting.
  bool HasMore(ClientTCPSock& connection);

  // The parts under Next, without a connection: bytes as they arrived, and
  // the first whole reply among them (taken out), kIncomplete when it has
  // not arrived whole, kLost when it runs on past any sane length.
  void Feed(const char* data, size_t size) { pending_.append(data, size); }
  int Take(char* out, int capacity);

 private:
  bool Stopped() const { return stop_ != nullptr && stop_->load(std::memory_order_acquire) != 0; }
  // Waits up to `wait_ms`, then one receive appended to pending_. Returns 1,
  // or kLost, kTimedOut or kStopped.
  int Fill(ClientTCPSock& connection, int wait_ms);

  const std::atomic<int32_t>* stop_;
  std::string pending_;  // received, not yet handed out
  bool closed_ = false;  // the peer closed or the connection failed
};
