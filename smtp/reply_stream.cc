#include "smtp/reply_stream.h"

#include "transport/client_tcp_sock.h"

namespace {

// A reply that runs on past this many bytes (the classic reader's limit for
// the part it drops) counts as a broken connection.
constexpr size_t kMaxReplyBytes = 256 * 1024;
constexpr int kReceiveSize = 4096;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void SmtpReplyStream::Reset() {
  pending_.clear();
  closed_ = false;
}

int SmtpReplyStream::Fill(ClientTCPSock& connection, int wait_ms) {
  if (closed_) return kLost;
  if (Stopped()) return kStopped;
  int ready = connection.WaitReadable(wait_ms);
  if (Stopped()) return kStopped;
  if (ready == 0) return kTimedOut;
  char chunk[kReceiveSize];
  int got = ready < 0 ? -1 : connection.Receive(chunk, kReceiveSize);
  if (Stopped()) return kStopped;
  if (got < 1) {
    closed_ = true;
    return kLost;
  }
  pending_.append(chunk, static_cast<size_t>(got));
  return 1;
}

int SmtpReplyStream::Take(char* out, int capacity) {
  if (out == nullptr || capacity < 4) return kLost;
  out[0] = '\0';
  const size_t room = static_cast<size_t>(capacity) - 1;
  size_t used = 0;   // bytes written to out
  size_t start = 0;  // the current line's first byte in pending_
  for (;;) {
    size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) {
      if (pending_.size() > kMaxReplyBytes) return kLost;
      out[0] = '\0';
      return kIncomplete;
    }
    size_t end = lf > start && pending_[lf - 1] == '\r' ? lf - 1 : lf;
    // Lines are joined by CR LF; what does not fit is dropped.
    if (start > 0 && used < room) out[used++] = '\r';
    if (start > 0 && used < room) out[used++] = '\n';
    size_t n = end - start < room - used ? end - start : room - used;
    pending_.copy(out + used, n, start);
    used += n;
    bool final = end - start >= 3 && IsDigit(pending_[start]) && IsDigit(pending_[start + 1]) &&
                 IsDigit(pending_[start + 2]) && (end - start == 3 || pending_[start + 3] == ' ');
    start = lf + 1;
    if (final) break;
  }
  pending_.erase(0, start);
  out[used] = '\0';
  return static_cast<int>(used);
}

int SmtpReplyStream::Next(ClientTCPSock& connection, char* out, int capacity, int wait_ms) {
  for (;;) {
    int got = Take(out, capacity);
    if (got != kIncomplete) return got;
    int filled = Fill(connection, wait_ms);
    if (filled != 1) return filled;
  }
}

bool SmtpReplyStream::HasMore(ClientTCPSock& connection) {
  if (!pending_.empty()) return true;
  if (closed_) return false;
  // A close of the peer is no reply: only bytes count.
  return Fill(connection, 0) == 1;
}
