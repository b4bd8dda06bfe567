// The command channel of SMTPClient: target, connection, stop, reply reader
// and logging.
#include <cstring>

#include "frame/globals.h"
#include "frame/messages.h"
#include "orblib/extensions.h"
#include "orblib/settings.h"
#include "smtp/reply_line.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_text.h"
#include "transport/proxy_route.h"

namespace {

constexpr uint32_t kNoticeBase = 60;
constexpr uint32_t kErrorBase = 70;
constexpr int kLogMessageSize = 500;

// Catalogue messages of the reply stream's faults.
constexpr uint32_t kMsgOutOfStep = 540;     // data that no command asked for
constexpr uint32_t kMsgReplyTimeout = 541;  // no reply within the step's limit
constexpr uint32_t kMsgConnectTimeout = 542;
constexpr uint32_t kMsgNoReplyLine = 543;   // a line that is no reply line
constexpr uint32_t kMsgEndlessReply = 544;  // a reply past kMaxDroppedBytes
constexpr uint32_t kMsgConnectionLost = kErrorBase + 2;
constexpr uint32_t kMsgProtocolError = kErrorBase + 3;

using smtp_reply::CannotBeReplyLine;
using smtp_reply::KindOf;
using smtp_reply::LineKind;

}  // namespace

bool SMTPClient::FillInbox() {
  if (closed_) return false;
  int got = connection.Receive(inbox_, kInboxSize);
  if (got < 1) {
    closed_ = got == 0;
    return false;
  }
  inbox_begin_ = 0;
  inbox_end_ = got;
  return true;
}

bool SMTPClient::TakeLine(char* out, int room, int* taken, LineProgress* line) {
  *taken = 0;
  while (!line->ended && *taken < room) {
    if (inbox_begin_ == inbox_end_ && !FillInbox()) {
      // A last line that arrived whole but for its line end.
      if (closed_ && line->length > 0) {
        line->ended = true;
        break;
      }
      return false;
    }
    const char c = inbox_[inbox_begin_++];
    if (c == '\n') {
      line->ended = true;
      break;
    }
    if (line->length < 4) line->head[line->length] = c;
    ++line->length;
    line->cr_last = c == '\r';
    if (out != nullptr) out[*taken] = c;
    ++*taken;
    // No need to wait for the rest of a line that is no reply line.
    if (line->length <= 4 && CannotBeReplyLine(line->head, line->length)) break;
  }
  return true;
}

void SMTPClient::ResetInbox() {
  inbox_begin_ = inbox_end_ = 0;
  closed_ = false;
  fault_ = kNoFault;
}

bool SMTPClient::InputWaiting() {
  return inbox_begin_ != inbox_end_ || connection.HasInput() != 0;
}

SMTPClient::SMTPClient()
    : state(0), stop(0), log_callback(nullptr), callback_user(nullptr), stream_(&stop) {
  relay[0] = '\0';
  last_error[0] = '\0';
  // An Abort that comes before a connection exists is seen by the connect
  // (and the proxy's handshake) itself.
  connection.direct.stop_flag = &stop;
  connection.proxy.stop_flag = &stop;
}

SMTPClient::~SMTPClient() { Disconnect(); }

void SMTPClient::SetTarget(const char* relay_spec, SmtpLogCallback callback, void* user) {
  smtp_text::CopyText(relay, kTextSize, relay_spec);
  log_callback = callback;
  callback_user = user;
  planned_.clear();
  ForgetGroup();
  state = 1;
}

void SMTPClient::Disconnect() {
  if (state == 1) connection.Shutdown();
}

void SMTPClient::Abort() {
  // The flag first: a worker woken by the shutdown must find it set.
  stop.store(1, std::memory_order_release);
  connection.Shutdown();
}

void SMTPClient::LogLine(const char* text, int32_t code) {
  if (recording_opening_) opening_log_.emplace_back(text != nullptr ? text : "");
  if (log_callback != nullptr && callback_user != nullptr) log_callback(callback_user, code, text);
}

void SMTPClient::LogMessage(int n, int32_t code) { LogMessageId(kNoticeBase + static_cast<uint32_t>(n), code); }

void SMTPClient::LogMessageId(uint32_t id, int32_t code) {
  char text[kLogMessageSize];
  text[0] = '\0';
  LoadMessage(id, text, sizeof text);
  LogLine(text, code);
}

void SMTPClient::SetError(int n, int32_t code) { SetErrorMessage(kErrorBase + static_cast<uint32_t>(n), code); }

void SMTPClient::SetErrorMessage(uint32_t id, int32_t code) {
  // Without a library control LoadMessage leaves the old text in place.
  LoadMessage(id, last_error, kTextSize);
  LogLine(last_error, code);
}

const CM_settings& SMTPClient::config() const { return config_ != nullptr ? *config_ : settings; }

int SMTPClient::OpenConnection(char* comment, int comment_size) {
  // Nothing of an earlier relay stays open.
  connection.Shutdown();
  session_opened_ = std::chrono::steady_clock::now();
  session_recipients_ = 0;
  if (stopped()) return 0;
  LogMessage(1, 0);

  const ProxyRoute route = ProxyRouteOf(config());
  connection.Initialize(route.host, route.port, route.login, route.password);

  ResetInbox();
  int connect_ms = 0;
  int greeting_ms = 0;
  GetSmtpTimeouts(&connect_ms, &greeting_ms, nullptr);
  connection.SetTimeLimit(static_cast<uint32_t>(connect_ms));
  int result = connection.CreateSocket(relay, static_cast<uint16_t>(GetDefaultSmtpPort()), 0);
  if (result != 0) {
    if (connection.TimedOut()) {
      fault_ = kTimedOut;
      LoadMessage(kMsgConnectTimeout, last_error, kTextSize);
    } else {
      connection.GetErrorDescription(result, last_error);
    }
    connection.Shutdown();
    smtp_text::CopyText(comment, comment_size, last_error);
    LogLine(last_error, 0);
    return -1;
  }
  if (stopped()) return 0;
  connection.SetTimeLimit(static_cast<uint32_t>(greeting_ms));
  LogMessage(2, 0);
  return 1;
}

int SMTPClient::ReadReply(char* buffer, int capacity) {
  if (buffer == nullptr || capacity < 4) return 0;
  fault_ = kNoFault;
  // The text keeps at most capacity - 5 bytes (2995 in the dialogue's
  // buffer); a reply longer than that is cut there and its rest dropped.
  const int limit = capacity - 5;
  int total = 0;
  int drop_left = kMaxDroppedBytes;
  bool full = false;  // the text is cut: later lines are only dropped
  char code[3] = {0, 0, 0};
  buffer[0] = '\0';
  for (int index = 0;; ++index) {
    if (stopped()) break;
    LineProgress line;
    int copied = 0;
    if (!full && !TakeLine(buffer + total, limit - total, &copied, &line)) break;
    if (!line.ended && !CannotBeReplyLine(line.head, line.length)) {
      // The line goes on past the text: drop the rest of it as well.
      int dropped = 0;
      if (!TakeLine(nullptr, drop_left, &dropped, &line)) break;
      drop_left -= dropped;
      if (!line.ended && !CannotBeReplyLine(line.head, line.length)) {
        fault_ = kEndless;
        break;
      }
      full = true;
    }
    if (stopped()) break;
    if (line.ended && line.cr_last && copied > 0 && copied == line.length) --copied;  // the CR of CR LF
    total += copied;
    buffer[total] = '\0';
    const int length = line.length - (line.cr_last && line.ended ? 1 : 0);
    const LineKind kind = line.ended ? KindOf(line.head, length) : LineKind::kNoReply;
    if (kind == LineKind::kNoReply || (index > 0 && std::memcmp(code, line.head, 3) != 0)) {
      fault_ = kNoReply;
      break;
    }
    std::memcpy(code, line.head, 3);
    if (kind == LineKind::kLast) {
      return static_cast<int>(strnlen(buffer, static_cast<size_t>(capacity)));
    }
    // Another line of the reply follows; keep the lines apart while the
    // text has room for more.
    if (!full && total + 2 >= limit) full = true;
    if (!full) {
      buffer[total] = '\r';
      buffer[total + 1] = '\n';
      buffer[total + 2] = '\0';
      total += 2;
    }
  }
  // No whole reply: the lines read so far are dropped.
  buffer[0] = '\0';
  if (stopped()) {
    fault_ = kLost;
    return 0;
  }
  if (fault_ == kNoFault) fault_ = connection.TimedOut() ? kTimedOut : kLost;
  return closed_ && fault_ == kLost ? 0 : -1;
}

int SMTPClient::SendCommand(const char* line, bool check_step) {
  fault_ = kNoFault;
  // Replies come only to commands: bytes that wait before a command is sent
  // belong to none, and every reply read after them would be taken for the
  // answer to the command before it.
  if (check_step && InputWaiting()) {
    fault_ = kOutOfStep;
    return 0;
  }
  int sent = connection.SendLine(line);
  if (sent == 0) {
    fault_ = kLost;
    return 0;
  }
  StartReplyLimit();
  return sent;
}

void SMTPClient::StartReplyLimit() {
  int command_ms = 0;
  GetSmtpTimeouts(nullptr, nullptr, &command_ms);
  connection.SetTimeLimit(static_cast<uint32_t>(command_ms));
}

uint32_t SMTPClient::FaultMessage(int32_t code) {
  switch (fault_) {
    case kTimedOut:
      return kMsgReplyTimeout;
    case kNoReply:
      LogMessageId(kMsgNoReplyLine, code);
      return kMsgProtocolError;
    case kEndless:
      LogMessageId(kMsgEndlessReply, code);
      return kMsgProtocolError;
    case kOutOfStep:
      LogMessageId(kMsgOutOfStep, code);
      return kMsgProtocolError;
    default:
      return kMsgConnectionLost;
  }
}
