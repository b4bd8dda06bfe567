#include "smtp/reply_stream.h"

#include <cstring>

#include "smtp/reply_line.h"
#include "transport/client_tcp_sock.h"

namespace {

// A reply that runs on past this many bytes (the classic reader's limit for
// the part it drops) counts as a broken connection.
constexpr size_t kMaxReplyBytes = 256 * 1024;
constexpr int kReceiveSize = 4096;

// The first min(length, 4) bytes of the `length` bytes at `line`.
void HeadOf(const char* line, size_t length, char head[4]) {
  std::memset(head, 0, 4);
  std::memcpy(head, line, length < 4 ? length : 4);
}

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
  char code[3] = {0, 0, 0};
  char head[4];
  for (;;) {
    size_t lf = pending_.find('\n', start);
    if (lf == std::string::npos) {
      // A line that can no longer become a reply line is no reply now.
      const size_t known = pending_.size() - start;
      HeadOf(pending_.data() + start, known, head);
      if (smtp_reply::CannotBeReplyLine(head, static_cast<int>(known < 4 ? known : 4))) {
        out[0] = '\0';
        return kNoReply;
      }
      if (pending_.size() > kMaxReplyBytes) return kLost;
      out[0] = '\0';
      return kIncomplete;
    }
    size_t end = lf > start && pending_[lf - 1] == '\r' ? lf - 1 : lf;
    HeadOf(pending_.data() + start, end - start, head);
    const smtp_reply::LineKind kind = smtp_reply::KindOf(head, static_cast<int>(end - start));
    // Every line of a reply carries the code of its first line.
    if (kind == smtp_reply::LineKind::kNoReply || (start > 0 && std::memcmp(code, head, 3) != 0)) {
      out[0] = '\0';
      return kNoReply;
    }
    std::memcpy(code, head, 3);
    // Lines are joined by CR LF; what does not fit is dropped.
    if (start > 0 && used < room) out[used++] = '\r';
    if (start > 0 && used < room) out[used++] = '\n';
    size_t n = end - start < room - used ? end - start : room - used;
    pending_.copy(out + used, n, start);
    used += n;
    const bool final = kind == smtp_reply::LineKind::kLast;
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
